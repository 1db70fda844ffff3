#pragma once
// TWakeSignal: how a line's threads sleep until there is something to do.
// Whoever hands a line work (a datagram for a device, a client submission,
// a packet for the wire, a request to stop) calls Notify; a thread waits
// until the next notification it has not seen, or its deadline. Nothing is
// lost between a thread's look at its work and its wait: a notification
// counts up a sequence number, and the wait compares against the number the
// thread saw last.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavor2::device {

class TWakeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes every waiter. Any thread; never blocks for long.
  void Notify() {
    {
      std::lock_guard lock(mutex_);
      ++sequence_;
    }
    changed_.notify_all();
  }

  // The current sequence number: what a waiter has seen.
  std::uint64_t Sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

  // Waits until a notification newer than `seen` or the deadline; `seen`
  // becomes the sequence number at the return. True when notified.
  bool WaitUntil(std::uint64_t& seen, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const bool notified = changed_.wait_until(lock, deadline, [&] { return sequence_ != seen; });
    seen = sequence_;
    return notified;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sequence_ = 0;
};

}  // namespace kavor2::device
