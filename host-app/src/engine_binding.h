// Run-time binding of the host engine library and the wrappers that turn the
// shell's texts and flags into the engine's conventions.
#pragma once

#include "engine_api.h"
#include "event_channel.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct plat_library;

// The engine's entry points, resolved once. Shared by the UI state, the
// worker thread and open request windows; the last holder unloads the library.
struct HostApi {
    zor_host_init_fn init = nullptr;
    zor_host_run_fn run = nullptr;
    zor_host_stop_fn stop = nullptr;
    zor_host_shutdown_fn shutdown = nullptr;
    zor_host_state_fn state = nullptr;
    zor_host_decide_fn decide = nullptr;
    zor_host_options_fn options = nullptr;
    zor_host_password_fn password = nullptr;
    zor_host_privacy_fn privacy = nullptr;
    zor_host_copy_fn copy = nullptr;
    zor_host_monitors_fn monitors = nullptr;
    zor_host_diagnostic_fn diagnostic = nullptr;
    plat_library *library = nullptr;

    HostApi() = default;
    HostApi(const HostApi &) = delete;
    HostApi &operator=(const HostApi &) = delete;
    ~HostApi();
};

using HostApiRef = std::shared_ptr<const HostApi>;

// Either a value or an error text.
template <typename T>
struct Result {
    std::optional<T> value;
    QString error;
    bool ok() const { return value.has_value(); }
};
struct Done {};

// File name of the engine library, always beside the running executable.
inline constexpr const char *kEngineLibraryName = "libzor-host.so";

// Path of the engine library beside the running executable, or an error.
Result<QString> engine_library_path();

// Loads the library at library_path, checks its interface version, resolves
// the twelve other exports and installs sender as the event slot.
Result<HostApiRef> load_engine(const QString &library_path, EventSender sender);

// The engine's event callback: queues a copy of the text for the UI thread.
extern "C" void on_engine_event(int32_t kind, const char *text);

Result<Done> engine_init(const HostApi &api, const QString &config_path);
Result<Done> apply_options(const HostApi &api, bool allow_control, bool allow_clipboard, int monitor,
                           const QString &password);
QString read_password(const HostApi &api);
QStringList monitor_list(const HostApi &api);
// "Todos los monitores" is not part of it: one entry per line of the text.
QStringList monitor_entries(const QString &engine_text);

enum class SaveOutcome { Saved, Cancelled };
Result<SaveOutcome> save_diagnostic(const HostApi &api, const QString &status_text, const QString &activity_text);

// Text from an engine buffer: the bytes up to the first NUL, decoded as UTF-8
// with U+FFFD for each invalid sequence.
QString text_from_engine(const char *buf, size_t size);

// Test seam: the event slot is set once per process; tests that bind several
// engines in one process clear it between them.
void reset_event_sender_for_tests();
