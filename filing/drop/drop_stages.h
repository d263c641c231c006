// What the drop's stages pass each other, and how they wait for each other.
// Inside filing/ only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

namespace tomeshift::stages {

// A queue from one stage to the next. Pushing waits only where the queue
// has a bound and holds that many; a waiter is only woken when it does wait,
// so a stage that keeps up costs no wake-ups.
template <typename T>
class Queue {
 public:
  // wakeOnPush false: the taker looks by itself now and then (TakeFor), and
  // is woken only for the end. bound: items held at most before Push waits
  // for the taker; 0: none.
  explicit Queue(bool wakeOnPush = true, std::size_t bound = 0)
      : wakeOnPush_(wakeOnPush), bound_(bound) {}

  void Push(T item) {
    std::unique_lock<std::mutex> hold(lock_);
    if (bound_ != 0 && items_.size() >= bound_) {
      pusherWaiting_ = true;
      room_.wait(hold, [&] { return interrupted_ || bound_ == 0 || items_.size() < bound_; });
      pusherWaiting_ = false;
    }
    items_.push_back(std::move(item));
    if (waiting_ && wakeOnPush_) changed_.notify_one();
  }
  // Push never waits from now on: the taker waits for what comes after the
  // items it has not taken yet.
  void Unbound() {
    const std::lock_guard<std::mutex> hold(lock_);
    bound_ = 0;
    room_.notify_all();
  }
  // Wakes a taker waiting with TakeFor: the items so far want looking at now.
  void Nudge() {
    const std::lock_guard<std::mutex> hold(lock_);
    nudged_ = true;
    if (waiting_) changed_.notify_one();
  }
  // No more items will come.
  void Close() {
    const std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  // The taker is to stop taking: Take() returns false from now on.
  void Interrupt() {
    const std::lock_guard<std::mutex> hold(lock_);
    interrupted_ = true;
    changed_.notify_all();
    room_.notify_all();
  }
  // Moves every item there is into out, waiting for one; false when none
  // will come or the taker was interrupted.
  bool Take(std::deque<T>& out) {
    std::unique_lock<std::mutex> hold(lock_);
    waiting_ = true;
    changed_.wait(hold, [&] { return interrupted_ || !items_.empty() || closed_; });
    waiting_ = false;
    if (interrupted_ || items_.empty()) return false;
    if (out.empty()) {
      out.swap(items_);
    } else {
      for (T& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    if (pusherWaiting_) room_.notify_one();
    return true;
  }
  // Moves every item there is into out, waiting up to nanoseconds for the
  // end; false once no more will come and none are left.
  bool TakeFor(std::deque<T>& out, std::int64_t nanoseconds) {
    std::unique_lock<std::mutex> hold(lock_);
    if (items_.empty() && !closed_) {
      waiting_ = true;
      changed_.wait_for(hold, std::chrono::nanoseconds(nanoseconds),
                        [&] { return closed_ || nudged_ || !items_.empty(); });
      waiting_ = false;
    }
    nudged_ = false;
    for (T& item : items_) out.push_back(std::move(item));
    const bool more = !(closed_ && items_.empty());
    items_.clear();
    if (pusherWaiting_) room_.notify_one();
    return more || !out.empty();
  }
  // What was never taken, once the stages are done.
  std::deque<T> Rest() {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::move(items_);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_, room_;
  std::deque<T> items_;
  const bool wakeOnPush_;
  std::size_t bound_;
  bool closed_ = false, interrupted_ = false, waiting_ = false, nudged_ = false;
  bool pusherWaiting_ = false;
};

// A count one stage raises and any number of others wait on.
class Counter {
 public:
  void Raise(std::uint64_t by = 1) {
    const std::lock_guard<std::mutex> hold(lock_);
    value_ += by;
    // Every waiter wakes and those still short wait again, each putting
    // back its own target: a raise wakes nobody before one is reached.
    if (value_ >= nearest_) {
      nearest_ = kNobody;
      changed_.notify_all();
    }
  }
  std::uint64_t Value() {
    const std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }
  // Waits until the count reaches n; false when interrupted first.
  bool WaitFor(std::uint64_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!interrupted_ && value_ < n) {
      nearest_ = std::min(nearest_, n);
      changed_.wait(hold);
    }
    return !interrupted_;
  }
  void Interrupt() {
    const std::lock_guard<std::mutex> hold(lock_);
    interrupted_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr std::uint64_t kNobody = std::numeric_limits<std::uint64_t>::max();
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t value_ = 0;
  // At most the lowest target of those waiting: a raise that reaches it
  // wakes them all.
  std::uint64_t nearest_ = kNobody;
  bool interrupted_ = false;
};

// A stop that sleeping stages wake up for.
class StopSignal {
 public:
  void Raise() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      raised_.store(true);
    }
    changed_.notify_all();
  }
  bool Raised() const { return raised_.load(); }
  // Sleeps for up to nanoseconds; false when the stop came first.
  bool Sleep(std::int64_t nanoseconds) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::nanoseconds(nanoseconds), [&] { return raised_.load(); });
    return !raised_.load();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<bool> raised_{false};
};

}  // namespace tomeshift::stages
