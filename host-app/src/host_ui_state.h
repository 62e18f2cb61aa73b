// The shell's state, used on the UI thread only, in one shared cell that
// hands it out to one user at a time.
#pragma once

#include "engine_binding.h"
#include "event_channel.h"
#include "ui_windows.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

// The worker thread that runs zor_host_run, with a flag that says it is done.
struct WorkerHandle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

struct HostUiState {
    EventReceiver events;
    std::deque<QString> log_lines;
    HostApiRef api;
    std::unique_ptr<WorkerHandle> worker;
    uint32_t pending_request_id = 0;
    std::unique_ptr<IncomingRequestWindow> request_window;
    bool session_started = false;
    bool session_ended = false;
    // The engine's last status line that tells why a run would end (an
    // error, the end of the availability window); empty while it is
    // connecting, available or serving.
    QString end_reason;
    // The engine's state read stopped and its run has not returned yet: the
    // run reports its reason only once its tunnels have ended, so status
    // lines still count for the reason until it has returned.
    bool reason_pending = false;
    // The save dialog of the diagnostic report is open; a second request
    // meanwhile is ignored, so that one click gives one dialog.
    bool save_dialog_open = false;
};

// Shared cell with a run-time check for exclusive use: take() gives the state
// to one user at a time and returns null while someone else holds it.
class StateCell {
public:
    explicit StateCell(HostUiState state) : state_(std::move(state)) {}

    class Guard {
    public:
        explicit Guard(StateCell *cell) : cell_(cell) {}
        Guard(Guard &&o) noexcept : cell_(o.cell_) { o.cell_ = nullptr; }
        Guard(const Guard &) = delete;
        ~Guard() {
            if (cell_)
                cell_->busy_ = false;
        }
        explicit operator bool() const { return cell_ != nullptr; }
        HostUiState *operator->() const { return &cell_->state_; }
        HostUiState &operator*() const { return cell_->state_; }

    private:
        StateCell *cell_;
    };

    Guard take() {
        if (busy_)
            return Guard(nullptr);
        busy_ = true;
        return Guard(this);
    }

private:
    HostUiState state_;
    bool busy_ = false;
};

using StateRef = std::shared_ptr<StateCell>;
