// Child processes (Linux), scratch directories and the environment for tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vexal::test {

#ifndef _WIN32

// Starts argv[0] (searched in PATH) with the given arguments; the child's
// standard output and error go to log_path when it is not empty.
// Returns the child's pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path = "");

// Runs a command to its end and returns its exit status (-1 when it could
// not be started or was killed by a signal).
int run(const std::vector<std::string> &argv, const std::string &log_path = "");

// Sends SIGTERM, waits up to timeout_ms, then SIGKILL; reaps the child.
void stop(pid_t pid, int timeout_ms = 3000);

// The whole text of a file (a child's log); "" when it cannot be read.
std::string read_text(const std::string &path);

#endif

// A fresh directory under $TMPDIR (or /tmp; on Windows the user's temporary
// folder) whose name starts with tag. The path is UTF-8 text.
std::string make_temp_dir(const std::string &tag);

// Removes a directory tree (best effort).
void remove_tree(const std::string &path);

// Sets a variable of this process's environment (value null: removes it).
void set_env(const char *name, const char *value);

#ifdef _WIN32
// UTF-8 text as the system's W functions take it, and back.
std::wstring wide_text(const std::string &utf8);
std::string utf8_text(const std::wstring &wide);
#endif

} // namespace vexal::test
