// Shared pieces of the router and relay tests: a router on short intervals
// against the in-process farm simulator, on an io_context of the test's own
// with blocking forms of its operations, a blocking local client with
// bounded waits, and readers of this binary's trace log.
//
// Every token a test uses comes from Token(), which remembers it; at the end
// of the suite the log file must not contain any of them in clear.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_text.h"
#include "farm_sim.h"
#include "proxy/debug_router_impl.h"
#include "support/blocking_client.h"
#include "support/log_file.h"
#include "support/socket.h"
#include "support/wait.h"
#include "tracelog/log.h"

namespace zel::proxy::testing {

using namespace std::chrono_literals;

// --- the trace log of this test binary ---

using zel::testing::ReadLog;
inline std::string LogPath() {
  return zel::testing::TodayLogPath();
}

// A position in the log; Lines() gives what was written after it, each line
// without its "[time] " prefix and with the level's padding squeezed to one
// blank ("INFO start debug ... trace_id=...").
class LogMark {
 public:
  LogMark() : offset_(ReadLog().size()) {}
  std::vector<std::string> Lines() const {
    std::string all = ReadLog();
    std::vector<std::string> out;
    std::istringstream in(offset_ < all.size() ? all.substr(offset_) : std::string());
    for (std::string line; std::getline(in, line);) {
      if (auto close = line.find("] "); close != std::string::npos) line = line.substr(close + 2);
      if (auto sp = line.find(' '); sp != std::string::npos) {
        auto rest = line.find_first_not_of(' ', sp);
        if (rest != std::string::npos) line = line.substr(0, sp + 1) + line.substr(rest);
      }
      out.push_back(line);
    }
    return out;
  }
  // Lines that contain every one of parts.
  std::vector<std::string> Matching(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  std::size_t Count(std::initializer_list<std::string> parts) const {
    return Matching(parts).size();
  }

 private:
  std::size_t offset_;
};

// The watch tests count checks a few milliseconds apart: poll every
// millisecond.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  return zel::testing::WaitFor(pred, bound, 1ms);
}

// The system's own text for an error, as the code under test logs it (the
// wording differs between systems).
inline std::string SystemText(asio::error::basic_errors e) {
  return ErrorCodeText(asio::error::make_error_code(e));
}

// --- tokens ---

inline std::set<std::string>& UsedTokens() {
  static std::set<std::string> tokens;
  return tokens;
}

// A token long enough that its masked form shows only its last four
// characters, so a raw token in the log is unmistakable.
inline std::string Token(const std::string& name) {
  std::string t = "tok-" + name + "-7f3a9c2e5b1d";
  UsedTokens().insert(t);
  return t;
}

inline Context TraceCtx(const std::string& id) {
  return Context().WithValue(kTraceIdKey, std::string(id));
}

// --- a local tool's connection ---

using zel::testing::Client;

// Exchanges one message with an echoing device through the relay.
inline bool Echoes(Client& c, const std::string& msg) {
  return c.Send(msg) && c.Read(msg.size()) == msg;
}

// --- the router under test ---

// The router on an io_context of its own, run by two threads as the
// server's is. Test code is not a coroutine: it gets blocking forms of the
// router's operations (called from the test's thread, never from the
// io_context's), and the internals the tests look at.
class TestRouter {
 public:
  explicit TestRouter(RouterOptions opts)
      : work_(ioc_.get_executor()), router_(ioc_, std::move(opts)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestRouter() {
    // Nothing may run on the io_context when the router goes; the router
    // must go before the io_context.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  TestRouter(const TestRouter&) = delete;
  TestRouter& operator=(const TestRouter&) = delete;

  // Runs op on the io_context and waits for its result.
  template <typename T>
  T Await(asio::awaitable<T> op) {
    // co_spawn's exception path needs an empty state that Result lacks.
    auto run = [op = std::move(op)]() mutable -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    auto fut = asio::co_spawn(ioc_, std::move(run), asio::use_future);
    return *fut.get();
  }

  Result<LinkedDevice> StartDebug(const Context& ctx, const std::string& remoteAddr,
                                  const std::string& token) {
    return Await(router_.StartDebug(ctx, remoteAddr, token));
  }
  std::vector<LinkedDevice> RangeDeviceListener() { return Await(router_.RangeDeviceListener()); }
  Result<std::pair<std::string, PhoneType>> ClearAllDeviceListener(const Context& ctx,
                                                                   const std::string& token) {
    return Await(router_.ClearAllDeviceListener(ctx, token));
  }
  std::optional<Error> CloseUsbmuxdListener() { return Await(router_.CloseUsbmuxdListener()); }

  int runningDeviceTasks() const { return router_.runningDeviceTasks(); }
  std::shared_ptr<Usbmuxd> usbmuxd() const { return router_.usbmuxd(); }
  DebugRouterImpl& impl() { return router_; }

 private:
  // Declared first so that it is destroyed last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  DebugRouterImpl router_;
  std::vector<std::thread> threads_;
};

// --- the fixture ---

// A fresh farm simulator and router per test. The watch interval defaults
// to a minute so that only its first check runs, unless a test sets it.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    tracelog::initLog();
  }
  static void TearDownTestSuite() {
    const std::string log = ReadLog();
    for (const auto& t : UsedTokens())
      EXPECT_EQ(log.find(t), std::string::npos) << "raw token in the log: " << t;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_.start().ok());
    addr_ = "127.0.0.1:" + std::to_string(sim_.port());
  }

  void TearDown() override {
    if (router_) {
      (void)router_->ClearAllDeviceListener(TraceCtx("teardown"), "");
      (void)router_->CloseUsbmuxdListener();
      router_.reset();
    }
    sim_.stop();
  }

  // Creates the router; tests adjust opts_ first when they need to.
  TestRouter& router() {
    if (!router_) router_ = std::make_unique<TestRouter>(opts_);
    return *router_;
  }

  void AddToken(const std::string& token, farmsim::TokenConfig cfg = {}) {
    ASSERT_TRUE(sim_.SetToken(token, std::move(cfg)).ok());
  }
  static farmsim::TokenConfig Platform(PhoneType t, farmsim::Mode mode = farmsim::Mode::kEcho) {
    farmsim::TokenConfig cfg;
    cfg.phoneType = t;
    cfg.mode = mode;
    return cfg;
  }

  // Links token at the simulator and returns the row; fails the test when
  // the link fails.
  LinkedDevice Link(const std::string& token, const Context& ctx = TraceCtx("link")) {
    auto row = router().StartDebug(ctx, addr_, token);
    EXPECT_TRUE(row.ok()) << row.error().text();
    return row.ok() ? row.value() : LinkedDevice{};
  }

  static int PortOf(const LinkedDevice& row) {
    auto colon = row.LocalSerial.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(row.LocalSerial.substr(colon + 1));
  }

  // True once the router runs no watch and no accept loop any more.
  bool NoDeviceTasks(std::chrono::milliseconds bound = 5s) {
    return WaitFor([&] { return router().runningDeviceTasks() == 0; }, bound);
  }

  RouterOptions opts_ = [] {
    RouterOptions o;
    o.checkInterval = 60s;
    // Generous for a loaded machine; rows about the handshake's time-out
    // set a short one of their own.
    o.authTimeout = 5s;
    return o;
  }();
  farmsim::FarmSim sim_;
  std::string addr_;
  std::unique_ptr<TestRouter> router_;
};

}  // namespace zel::proxy::testing
