// The HTTP server's task queue: it grows up to its ceiling, and it holds a
// stop until every answer marked for delivery has been written.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zel::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + 10s;
  while (!pred() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(WorkerPool, GrowsForBlockedJobsUpToItsCeiling) {
  auto deliveries = std::make_shared<Deliveries>();
  WorkerPool pool(3, deliveries);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    pool.enqueue([&] {
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --running;
      ++done;
    });
  }
  // Every thread the ceiling allows is busy at once; the rest wait in line.
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peak.load(), 3);
  gate.open();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 5; }));
  pool.shutdown();
}

TEST(WorkerPool, StopWaitsForMarkedAnswersOnly) {
  auto deliveries = std::make_shared<Deliveries>();
  WorkerPool pool(4, deliveries);
  Gate killGate, otherGate;
  std::atomic<bool> marked{false}, otherStarted{false};
  pool.enqueue([&] {
    MarkAnswerForDelivery();
    MarkAnswerForDelivery();  // a second mark of the same job counts once
    marked = true;
    killGate.wait();
  });
  pool.enqueue([&] {
    otherStarted = true;
    otherGate.wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return marked.load() && otherStarted.load(); }));

  EXPECT_FALSE(deliveries->waitAllWritten(Clock::now() + 50ms));
  killGate.open();
  // The unmarked job still runs; it does not hold the stop.
  EXPECT_TRUE(deliveries->waitAllWritten(Clock::now() + 10s));
  otherGate.open();
  pool.shutdown();
}

}  // namespace
}  // namespace zel::server
