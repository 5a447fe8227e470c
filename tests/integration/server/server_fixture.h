// A zel server in this process on a free loopback port, with a router on
// short intervals, the farm simulator in process, and an HTTP client.
//
// Each test gets a fresh server, router and simulator; Interrupt is emptied
// first. TearDown stops the server through Interrupt when it still runs,
// waits for Run with a bound, and unlinks whatever is left.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "farm_sim.h"
#include "proxy/debug_router.h"
#include "server/interrupt.h"
#include "server/zel_server.h"
#include "support/log_file.h"
#include "tracelog/log.h"

namespace zel::server::testing {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string contentType;
};

using zel::testing::ReadLog;
using zel::testing::TodayLogPath;

// The log's lines that contain needle, from byte offset `from` on.
inline std::vector<std::string> LogLinesWith(const std::string& needle, std::size_t from = 0) {
  std::vector<std::string> out;
  const std::string log = ReadLog();
  std::istringstream in(from < log.size() ? log.substr(from) : std::string());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Polls until pred holds or `limit` passes; the result of the last look.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One request on a fresh connection, written by hand, and everything the
// server sends back until it closes (bounded by a receive time-out).
inline std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  virtual proxy::RouterOptions RouterOptions() const {
    proxy::RouterOptions o;
    o.checkInterval = 100ms;
    o.authTimeout = 2s;
    return o;
  }

  // Lines of this test only: tests of one binary share the log file.
  std::vector<std::string> Lines(const std::string& needle) const {
    return LogLinesWith(needle, logMark_);
  }

  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      std::signal(SIGPIPE, SIG_IGN);
      tracelog::initLog();
    });
    Interrupt.Clear();
    logMark_ = ReadLog().size();
    farm_ = std::make_unique<farmsim::FarmSim>();
    ASSERT_TRUE(farm_->start().ok());
    farmAddr_ = "127.0.0.1:" + std::to_string(farm_->port());

    server_ = ZELServer::NewZELServer(0, RouterOptions());
    ASSERT_TRUE(server_->Listen().ok());
    port_ = server_->Port;
    ASSERT_GT(port_, 0);
    std::packaged_task<Error()> run([s = server_.get()] { return s->Run(); });
    runResult_ = run.get_future();
    runThread_ = std::thread(std::move(run));
  }

  void TearDown() override {
    if (runThread_.joinable()) {
      if (runResult_.wait_for(0s) != std::future_status::ready) Interrupt.Offer(1, 1s);
      if (runResult_.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "Run did not return";
        std::abort();  // a server left behind would hang the suite
      }
      runThread_.join();
    }
    if (auto router = proxy::GetDebugRouter()) (void)router->ClearAllDeviceListener(Context(), "");
    server_.reset();
    proxy::SetDebugRouter(nullptr);
    farm_->stop();
    Interrupt.Clear();
  }

  // Waits (bounded) for Run to return and gives its result.
  std::optional<Error> WaitRun(std::chrono::milliseconds limit = 15s) {
    if (runResult_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    Error e = runResult_.get();
    runThread_.join();
    return e;
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(30, 0);
    return c;
  }

  Answer Post(const std::string& path, const std::string& body = {},
              const httplib::Headers& headers = {}) const {
    auto r = Client()->Post(path.c_str(), headers, body, "application/json");
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  Answer PostNoBody(const std::string& path) const {
    auto r = Client()->Post(path.c_str());
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  std::string Connect(const std::string& token, const std::string& addr) {
    return R"({"token":")" + token + R"(","addr":")" + addr + R"("})";
  }

  void AddToken(const std::string& token, PhoneType type,
                farmsim::Behaviour behave = farmsim::Behaviour::kAccept) {
    farmsim::TokenConfig c;
    c.phoneType = type;
    c.behaviour = behave;
    ASSERT_TRUE(farm_->SetToken(token, c).ok());
  }

  std::size_t logMark_ = 0;
  std::unique_ptr<farmsim::FarmSim> farm_;
  std::string farmAddr_;
  std::unique_ptr<ZELServer> server_;
  int port_ = 0;
  std::future<Error> runResult_;
  std::thread runThread_;
};

}  // namespace zel::server::testing
