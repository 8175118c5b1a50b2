// CompletionChannel: an unbounded FIFO channel with one receiving end and
// counted sending ends, whose receive takes a deadline and tells a timed-out
// wait apart from a disconnected channel.
//
// The receiver sees "disconnected" only once the queue is empty and no sending
// end is left, so a message sent just before the last sender went is still
// delivered. A send after the receiver went hands the message back to the
// caller, who destroys it outside the channel's mutex: messages may own
// references whose release runs foreign code, which must never run under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace velmora::core {

struct ChannelTimedOut {};
struct ChannelDisconnected {};

template <class Message>
class CompletionChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;  // a message arrived or a sender went
    std::deque<Message> queue;        // guarded by mutex
    std::size_t senders = 1;          // guarded by mutex
    bool receiver_alive = true;       // guarded by mutex
  };

 public:
  using Received = std::variant<Message, ChannelTimedOut, ChannelDisconnected>;
  using Clock = std::chrono::steady_clock;

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;  // moved from
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      // Our own shared_ptr keeps the state (and the condition variable) alive
      // while we notify after unlocking.
      state_->changed.notify_all();
    }

    // Queues the message. Returns it unsent when the receiver is gone.
    std::optional<Message> send(Message message) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::optional<Message>(std::move(message));
        state_->queue.push_back(std::move(message));
      }
      state_->changed.notify_one();
      return std::nullopt;
    }

   private:
    friend class CompletionChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<Message> unread;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        unread.swap(state_->queue);
      }
      // `unread` is destroyed here, outside the mutex.
    }

    // Waits until a message, a disconnection, or `deadline` (none: no limit).
    Received receive_until(std::optional<Clock::time_point> deadline) {
      std::unique_lock lock(state_->mutex);
      for (;;) {
        if (!state_->queue.empty()) {
          Message message = std::move(state_->queue.front());
          state_->queue.pop_front();
          return Received(std::in_place_index<0>, std::move(message));
        }
        if (state_->senders == 0) return ChannelDisconnected{};
        if (!deadline) {
          state_->changed.wait(lock);
        } else if (state_->changed.wait_until(lock, *deadline) == std::cv_status::timeout) {
          // One last look: the wake-up may have raced with the deadline.
          if (state_->queue.empty() && state_->senders != 0) return ChannelTimedOut{};
        }
      }
    }

    Received try_receive() { return receive_until(Clock::time_point::min()); }

   private:
    friend class CompletionChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// `now + slice`, or no deadline when that sum does not fit the clock's range.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::duration slice) {
  const auto now = std::chrono::steady_clock::now();
  if (now > std::chrono::steady_clock::time_point::max() - slice) return std::nullopt;
  return now + slice;
}

}  // namespace velmora::core
