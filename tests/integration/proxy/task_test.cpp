// What every spawned task of the device link and the server shares: the
// completion handler that logs what escapes a task, and the count of live
// tasks that neither a throw nor an abandoned task can leave wrong.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/task.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

using net::LogEscaped;
using net::TaskCount;

class TaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tracelog::initLog(); }
};

TEST_F(TaskTest, WhatEscapesATaskIsLoggedAndItsCountGivenBack) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::vector<std::string> lines;  // this task's lines in the log
  };
  const Case cases[] = {
      {"task-std", [] { throw std::runtime_error("boom"); }, {"ERROR task-std failed:boom"}},
      {"task-other", [] { throw 42; }, {"ERROR task-other failed"}},
      {"task-returns", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogMark mark;
    TaskCount count;
    asio::io_context io;
    auto task = [body = c.body, counted = count.hold()]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);  // ends after a suspension, as tasks do
      body();
    };
    asio::co_spawn(io, std::move(task), LogEscaped{c.what});
    EXPECT_EQ(count.running(), 1) << "counted from the spawn on";
    io.run_for(5s);
    EXPECT_EQ(count.running(), 0);
    EXPECT_EQ(mark.Matching({c.what}), c.lines);
  }
}

// A task still suspended when its io_context goes gives its count back with
// its frame.
TEST_F(TaskTest, AnAbandonedTaskGivesItsCountBack) {
  TaskCount count;
  {
    asio::io_context io;
    auto task = [counted = count.hold()]() -> asio::awaitable<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, std::move(task), LogEscaped{"task-abandoned"});
    io.run_for(20ms);
    EXPECT_EQ(count.running(), 1);
  }
  EXPECT_EQ(count.running(), 0);
}

}  // namespace
}  // namespace zel::proxy::testing
