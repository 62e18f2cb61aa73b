#include "poll.h"

#include "handlers.h"

#include <QStringList>

namespace {

void close_request_window(HostUiState &state) {
    std::unique_ptr<IncomingRequestWindow> win = std::move(state.request_window);
    if (!win)
        return;
    // Refusing a request that is no longer pending returns 0 and changes nothing.
    state.api->decide(state.pending_request_id, 0);
    win->hide();
}

void open_request_window(HostUiState &state, const HostState &hs, MainWindow &main) {
    const uint32_t id = static_cast<uint32_t>(hs.request_id);
    QString error;
    std::unique_ptr<IncomingRequestWindow> win = IncomingRequestWindow::create(&error);
    if (!win) {
        state.api->decide(id, 0);
        return;
    }
    win->set_request_summary(request_summary_text(hs.allow_control != 0, hs.allow_clipboard != 0));
    win->set_countdown_seconds(hs.request_seconds);
    install_request_handlers(*win, state.api, id);
    win->return_focus_to(main.window());
    if (!win->show()) {
        state.api->decide(id, 0);
        return;
    }
    win->focus_reject();
    state.pending_request_id = id;
    state.request_window = std::move(win);
}

}  // namespace

QString availability_text(int32_t seconds) {
    return QStringLiteral("Disponible durante %1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString request_summary_text(bool allow_control, bool allow_clipboard) {
    return QString::fromUtf8(allow_control ? "Ver y controlar" : "Solo ver") +
           QString::fromUtf8(" · Portapapeles ") +
           QString::fromUtf8(allow_clipboard ? "permitido" : "bloqueado");
}

namespace {

// The last status line of every engine run, whatever ended it.
constexpr const char *kEngineClosingStatus = "Desconectado. Cierra y abre la app para volver a conectar.";

// What a status line of the engine means for the reason of an end that the
// user did not ask for: a step under way ("Autenticando...") or the engine
// being available or serving says nothing about it, the engine's closing line
// keeps the reason it follows, and any other line (a failure, the end of the
// availability window) is the reason.
void note_status(HostUiState &state, const QString &text) {
    if (text == QLatin1String(kEngineClosingStatus))
        return;
    if (text == QLatin1String("Listo para recibir asistencia") || text == QLatin1String("Sesion activa") ||
        text.endsWith(QLatin1String("...")))
        state.end_reason.clear();
    else
        state.end_reason = text;
}

// Steps 1 and 2 of a tick: the queued events, then the activity text.
void drain_events(HostUiState &state, MainWindow &window) {
    for (EngineEvent &ev : state.events.drain()) {
        switch (ev.kind) {
        case HOST_EVENT_KIND_STATUS:
            if (!state.session_ended) {
                window.set_status_text(ev.text);
                note_status(state, ev.text);
            } else if (state.reason_pending) {
                note_status(state, ev.text);
                if (!state.end_reason.isEmpty())
                    window.set_message_text(state.end_reason);
            }
            break;
        case HOST_EVENT_KIND_ID:
            if (!state.session_ended)
                window.set_assistance_id(ev.text);
            break;
        case HOST_EVENT_KIND_LOG:
            state.log_lines.push_back(std::move(ev.text));
            while (state.log_lines.size() > kKeptLogLines)
                state.log_lines.pop_front();
            break;
        default:
            break;
        }
    }

    QStringList lines(state.log_lines.begin(), state.log_lines.end());
    QString log = lines.join(QLatin1Char('\n'));
    if (log != window.log_text())
        window.set_log_text(log);
}

}  // namespace

void poll_engine(HostUiState &state, MainWindow &window) {
    // Read before the events: a run that has returned has queued all of its
    // lines by then.
    const bool run_returned = state.worker && state.worker->finished->load();
    drain_events(state, window);
    if (run_returned)
        state.reason_pending = false;

    if (!state.session_started || state.session_ended)
        return;

    HostState hs{};
    state.api->state(&hs);

    bool worker_done = state.worker && state.worker->finished->load();
    if (hs.stopped != 0 || worker_done) {
        // The engine ended by itself. Its reason came before it stopped, maybe
        // after this tick's events were taken: take the rest first, then keep
        // the reason where the user reads messages.
        drain_events(state, window);
        end_session(state, window);
        if (!state.end_reason.isEmpty())
            window.set_message_text(state.end_reason);
        state.reason_pending = state.worker && !worker_done;
        return;
    }

    window.set_session_active(hs.active_sessions > 0);
    window.set_can_edit_options(hs.options_editable != 0);
    if (hs.options_editable == 0) {
        window.set_show_options(false);
        window.set_password_text(QString());
    }
    window.set_detail_text(hs.active_sessions > 0
                               ? QStringLiteral("Asistencia en curso. Puedes desconectar cuando quieras.")
                               : availability_text(hs.availability_seconds));

    const uint32_t id = static_cast<uint32_t>(hs.request_id);
    if (hs.request_seconds == 0) {
        close_request_window(state);
    } else if (state.request_window && state.pending_request_id == id) {
        state.request_window->set_countdown_seconds(hs.request_seconds);
    } else {
        close_request_window(state);
        open_request_window(state, hs, window);
    }
}

void end_session(HostUiState &state, MainWindow &window) {
    state.session_ended = true;
    state.api->stop();
    close_request_window(state);
    window.set_ended(true);
    window.set_session_active(false);
    window.set_can_edit_options(false);
    window.set_assistance_id(QStringLiteral("------"));
    window.set_show_options(false);
    window.set_password_text(QString());
    window.set_status_text(QStringLiteral("Desconectado"));
    window.set_detail_text(QStringLiteral("Cierra y abre la app para volver a recibir asistencia."));
}
