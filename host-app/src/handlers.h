// Handlers of the windows' callbacks and close requests.
#pragma once

#include "host_ui_state.h"

#include <QString>
#include <QThread>

// What most handlers keep: the UI thread, the main window (weakly) and the state.
struct HandlerContext {
    QThread *ui_thread;
    MainWindow *window;              // valid while weak is
    QPointer<QQuickWindow> weak;
    StateRef state;

    // The common guard: on the UI thread and the window still exists.
    bool guard() const { return QThread::currentThread() == ui_thread && !weak.isNull(); }
};

// Installs the main window's handlers in the start-up order.
void install_main_handlers(MainWindow &window, const HandlerContext &ctx, const QString &config_path);
// Installs accept, reject and the close request of a request window.
void install_request_handlers(IncomingRequestWindow &win, const HostApiRef &api, uint32_t request_id);

void on_start(const HandlerContext &ctx, const QString &config_path);
void on_disconnect(const HandlerContext &ctx);
void on_quit();
void on_close_requested(const HandlerContext &ctx);
void on_privacy_notice(const HandlerContext &ctx);
void on_copy_id(const HandlerContext &ctx);
void on_toggle_options(const HandlerContext &ctx);
void on_apply_options(const HandlerContext &ctx);
void on_save_diagnostic(const HandlerContext &ctx);
