// The one stop of a device's tasks, which run on strands of different
// loops. The faults this guards against: a waker run on the stopping thread
// (a timer or socket touched from two threads at once), a waker that runs
// after its task has gone, a registry change slipping in after the stop,
// and an unlink that goes on before the tasks have ended, or waits forever.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "net/asio_glue.h"
#include "net/stop_signal.h"

namespace zel::net {
namespace {

using namespace std::chrono_literals;

// Two loops, each run by a thread of its own, as the server's are.
class TwoLoops {
 public:
  TwoLoops() {
    for (auto& t : threads_) {
      const std::size_t i = &t - threads_;
      t = std::thread([this, i] { io_[i].run(); });
    }
  }
  ~TwoLoops() {
    for (auto& w : work_) w.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& loop(int i) { return io_[i]; }

  // Runs f on ex and waits for it (bounded).
  template <typename F>
  bool on(const asio::any_io_executor& ex, F f) {
    std::promise<void> done;
    asio::post(ex, [&] {
      f();
      done.set_value();
    });
    return done.get_future().wait_for(5s) == std::future_status::ready;
  }

 private:
  asio::io_context io_[2];
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_[2] = {
      asio::make_work_guard(io_[0]), asio::make_work_guard(io_[1])};
  std::thread threads_[2];
};

TEST(StopSignalTest, WakersRunOnTheirOwnStrandOnlyWhileTheyLive) {
  TwoLoops loops;
  StopSignal signal;
  auto a = asio::make_strand(loops.loop(0));
  auto b = asio::make_strand(loops.loop(1));
  std::atomic<int> onA{0}, onB{0}, gone{0}, late{0}, wrongThread{0};
  std::optional<StopSignal::Waker> wa, wb, wgone, wlate;
  ASSERT_TRUE(loops.on(a, [&] {
    wa.emplace(signal, a, [&] {
      if (!a.running_in_this_thread()) ++wrongThread;
      ++onA;
    });
    wgone.emplace(signal, a, [&] { ++gone; });
  }));
  ASSERT_TRUE(loops.on(b, [&] {
    wb.emplace(signal, b, [&] {
      if (!b.running_in_this_thread()) ++wrongThread;
      ++onB;
    });
  }));
  ASSERT_TRUE(loops.on(a, [&] { wgone.reset(); }));  // its task ended before the stop

  EXPECT_FALSE(signal.stopped());
  signal.stop();
  signal.stop();  // a second stop wakes nobody twice
  EXPECT_TRUE(signal.stopped());
  // Made after the stop: woken at once.
  ASSERT_TRUE(loops.on(b, [&] { wlate.emplace(signal, b, [&] { ++late; }); }));

  // Every posted waker has run once both strands have run one more turn.
  ASSERT_TRUE(loops.on(a, [] {}));
  ASSERT_TRUE(loops.on(b, [] {}));
  EXPECT_EQ(onA.load(), 1);
  EXPECT_EQ(onB.load(), 1);
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(gone.load(), 0) << "a waker ran after its task had ended";
  EXPECT_EQ(wrongThread.load(), 0);
  ASSERT_TRUE(loops.on(a, [&] { wa.reset(); }));
  ASSERT_TRUE(loops.on(b, [&] {
    wb.reset();
    wlate.reset();
  }));
}

TEST(StopSignalTest, NoChangeIsMadeAfterTheStop) {
  StopSignal signal;
  int changes = 0;
  EXPECT_TRUE(signal.unlessStopped([&] { ++changes; }));
  signal.stop();
  EXPECT_FALSE(signal.unlessStopped([&] { ++changes; }));
  EXPECT_EQ(changes, 1);
}

// The waiter (an unlink on its strand) gets true as soon as the last member
// ends, false at its bound while one still runs.
TEST(StopSignalTest, WaitingForTheMembersIsBounded) {
  TwoLoops loops;
  StopSignal signal;
  std::optional<StopSignal::Member> first(signal.join());
  std::optional<StopSignal::Member> second(signal.join());
  EXPECT_EQ(signal.members(), 2);

  auto wait = [&](std::chrono::milliseconds bound) {
    auto ended = std::make_shared<std::promise<bool>>();
    asio::co_spawn(
        asio::make_strand(loops.loop(0)),
        [&signal, ended, bound]() -> asio::awaitable<void> {
          ended->set_value(co_await signal.waitEnded(bound));
        },
        asio::detached);
    return ended->get_future();
  };

  auto bounded = wait(100ms);
  ASSERT_EQ(bounded.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(bounded.get()) << "a member still runs";

  auto released = wait(60s);
  first->release();
  first->release();  // once only
  EXPECT_EQ(signal.members(), 1);
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout) << "one member is left";
  second.reset();  // its task's frame goes away: that ends it too
  ASSERT_EQ(released.wait_for(10s), std::future_status::ready) << "the waiter was not woken";
  EXPECT_TRUE(released.get());

  auto none = wait(60s);
  ASSERT_EQ(none.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(none.get()) << "nothing to wait for";
}

}  // namespace
}  // namespace zel::net
