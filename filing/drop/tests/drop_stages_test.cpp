#include "filing/drop/drop_stages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tomeshift::stages {
namespace {

using namespace std::chrono_literals;

// Bounds a wait that should end at once: a wake-up lost shows as a hang.
constexpr auto kHang = 30s;
// A taker's own time to look, far beyond that.
constexpr std::int64_t kLong = std::chrono::nanoseconds(2 * kHang).count();

// Long enough for a thread just started to be blocked in its wait.
void LetThemWait() { std::this_thread::sleep_for(50ms); }

// Waiters for several counts, each started once the one before waits: the
// one with the highest count waits longest, and raises that wake one of
// them must not leave the others asleep.
TEST(CounterTest, EveryWaiterWakesAtItsOwnCount) {
  for (const std::vector<std::uint64_t>& targets :
       {std::vector<std::uint64_t>{2, 1}, {1, 2}, {3, 1, 2}, {2, 2}}) {
    Counter counter;
    std::vector<std::future<bool>> waiters;
    std::uint64_t highest = 0;
    for (const std::uint64_t target : targets) {
      waiters.push_back(
          std::async(std::launch::async, [&, target] { return counter.WaitFor(target); }));
      highest = std::max(highest, target);
      LetThemWait();
    }
    // One by one, each once the waiters it reaches have woken.
    for (std::uint64_t i = 0; i < highest; ++i) {
      counter.Raise();
      LetThemWait();
    }
    bool allWoke = true;
    for (auto& waiter : waiters)
      allWoke = allWoke && waiter.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(allWoke) << "targets " << ::testing::PrintToString(targets);
    // Releases any waiter still asleep, so the test ends either way.
    counter.Interrupt();
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.get() || !allWoke);
  }
}

TEST(CounterTest, AnInterruptWakesEveryWaiterWithFalse) {
  Counter counter;
  counter.Raise();
  std::vector<std::future<bool>> waiters;
  for (const std::uint64_t target : {5, 3, 9}) {
    waiters.push_back(
        std::async(std::launch::async, [&, target] { return counter.WaitFor(target); }));
    LetThemWait();
  }
  counter.Interrupt();
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kHang), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
  // A count reached before still answers false once interrupted.
  EXPECT_FALSE(counter.WaitFor(1));
}

// A queue that wakes on a push wakes a TakeFor too, long before its time.
TEST(QueueTest, APushEndsTheWaitOfAQueueThatWakesOnPush) {
  Queue<int> queue;
  auto taker = std::async(std::launch::async, [&] {
    std::deque<int> out;
    const bool more = queue.TakeFor(out, kLong);
    return std::make_pair(more, out);
  });
  LetThemWait();
  queue.Push(7);
  ASSERT_EQ(taker.wait_for(kHang), std::future_status::ready) << "the push was not seen";
  const auto [more, out] = taker.get();
  EXPECT_TRUE(more);
  EXPECT_EQ(out, std::deque<int>{7});
}

// A queue that does not wake on a push is looked at when nudged, and ends
// once closed and empty.
TEST(QueueTest, ANudgeEndsTheWaitOfAQueueThatDoesNotWakeOnPush) {
  Queue<int> queue(false);
  auto taker = std::async(std::launch::async, [&] {
    std::deque<int> taken;
    queue.TakeFor(taken, kLong);
    return taken;
  });
  LetThemWait();
  queue.Push(2);
  queue.Nudge();
  ASSERT_EQ(taker.wait_for(kHang), std::future_status::ready) << "the nudge was not seen";
  EXPECT_EQ(taker.get(), std::deque<int>{2});
  queue.Close();
  std::deque<int> out;
  EXPECT_FALSE(queue.TakeFor(out, kLong));
  EXPECT_TRUE(out.empty());
}

// A full queue with a bound holds its pusher until the taker takes, is let
// go, or is interrupted; nothing pushed is lost on the way.
TEST(QueueTest, APushIntoAFullQueueWaitsUntilItIsFreed) {
  for (const char* freedBy : {"take", "unbound", "interrupt"}) {
    SCOPED_TRACE(freedBy);
    Queue<int> queue(true, 2);
    queue.Push(1);
    queue.Push(2);
    auto pusher = std::async(std::launch::async, [&] { queue.Push(3); });
    LetThemWait();
    ASSERT_EQ(pusher.wait_for(0s), std::future_status::timeout) << "a full queue took more";
    std::deque<int> taken;
    const std::string how = freedBy;
    if (how == "take") {
      ASSERT_TRUE(queue.Take(taken));
    }
    if (how == "unbound") queue.Unbound();
    if (how == "interrupt") queue.Interrupt();
    ASSERT_EQ(pusher.wait_for(kHang), std::future_status::ready) << "the pusher was not let go";
    if (how != "interrupt") {
      ASSERT_TRUE(queue.Take(taken));
      EXPECT_EQ(taken, (std::deque<int>{1, 2, 3}));
    }
  }
}

}  // namespace
}  // namespace tomeshift::stages
