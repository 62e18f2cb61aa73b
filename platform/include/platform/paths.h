// Program directory, per-user folders and the packaged-app question.
#pragma once

#include <stddef.h>

// Full path of the running executable; 0, or -1 when it cannot be read or
// does not fit.
int plat_exe_path(char *buf, size_t size);
// Per-user configuration folder (APPDATA's counterpart: $XDG_CONFIG_HOME or
// ~/.config); 0 or -1. The folder is not created.
int plat_user_config_dir(char *buf, size_t size);
// Per-user local data folder (LOCALAPPDATA's counterpart: $XDG_DATA_HOME or
// ~/.local/share); 0 or -1. The folder is not created.
int plat_user_data_dir(char *buf, size_t size);
// Creates a directory and its parents with mode 0700 where missing; 0 or -1.
int plat_make_dirs(const char *path);

// Packaged application: 0 when the process does not run as a package,
// 1 with the package's name in buf, -1 when the question cannot be answered
// (or the name does not fit). On Linux a Flatpak sandbox is the package:
// FLATPAK_ID set and not empty, its value the name.
int plat_package_family(char *buf, size_t size);
// Folder of the package's local state (where its vexal.ini lives); 0 or -1
// (also when not packaged). On Linux: $XDG_DATA_HOME when it is an absolute
// path (Flatpak points it at the app's ~/.var/app/<id>/data), else
// ~/.var/app/<FLATPAK_ID>/data.
int plat_package_local_state_dir(char *buf, size_t size);
