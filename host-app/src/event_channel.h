// The engine event channel: an unbounded queue with many senders (engine
// threads) and one receiver (the UI thread).
#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct EngineEvent {
    int32_t kind;
    QString text;
};

class EventChannelCore;

// Sending end; copies are cheap and may be used from any thread.
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<EventChannelCore> core) : core_(std::move(core)) {}
    // Never blocks; drops the event when the receiver is gone.
    void send(EngineEvent event) const;
    bool valid() const { return core_ != nullptr; }

private:
    std::shared_ptr<EventChannelCore> core_;
};

// Receiving end; owned by the UI state. Releasing it closes the channel.
class EventReceiver {
public:
    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<EventChannelCore> core) : core_(std::move(core)) {}
    EventReceiver(EventReceiver &&) noexcept = default;
    EventReceiver &operator=(EventReceiver &&other) noexcept;
    EventReceiver(const EventReceiver &) = delete;
    EventReceiver &operator=(const EventReceiver &) = delete;
    ~EventReceiver();
    // Everything queued so far, oldest first, without waiting.
    std::vector<EngineEvent> drain();

private:
    void close();
    std::shared_ptr<EventChannelCore> core_;
};

class EventChannelCore {
public:
    std::mutex mutex;
    std::deque<EngineEvent> queue;
    bool receiver_alive = true;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};

EventChannel make_event_channel();
