// Zel servers in this process on free loopback ports, with routers on short
// intervals, the farm simulator in process, and a raw loopback HTTP client.
//
// Each test gets a fresh server (its own io_context and router) and
// simulator. TearDown stops the server when it still runs, waits for Run
// with a bound, and destroys it, which releases whatever it abandoned.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bean/bean.h"
#include "farm_sim.h"
#include "server/zel_server.h"
#include "support/blocking_client.h"
#include "support/log_file.h"
#include "support/loopback.h"
#include "support/on_exit.h"
#include "support/socket.h"
#include "support/wait.h"
#include "tracelog/log.h"

namespace zel::server::testing {

using namespace std::chrono_literals;

using zel::testing::Client;
using zel::testing::OnExit;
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

using zel::testing::WaitFor;

// --- a raw loopback client ---

namespace sock = zel::testing::sock;
using sock::Socket;

// A connected loopback socket, or sock::kNone (below 0).
inline Socket DialLoopback(int port) {
  return sock::ConnectLoopback(port);
}

inline bool SendAll(Socket fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const long n = sock::Send(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything fd receives until the peer closes or resets it, an error, or
// `bound` passes (then *timedOut is set).
inline std::string ReadToEnd(Socket fd, std::chrono::milliseconds bound, bool* timedOut = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !sock::WaitReadable(fd, static_cast<int>(left.count()))) {
      if (timedOut) *timedOut = true;
      return out;
    }
    const long n = sock::Recv(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One request on a fresh connection and everything the server sends back
// until it closes. "" when nothing came (refused, closed without a word, or
// no answer within the bound).
inline std::string RawExchange(int port, const std::string& request,
                               std::chrono::milliseconds bound = 20s) {
  const Socket fd = DialLoopback(port);
  if (fd < 0) return {};
  std::string out;
  if (SendAll(fd, request)) out = ReadToEnd(fd, bound);
  sock::Close(fd);
  return out;
}

struct Answer {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string contentType;
};

// The status, Content-Type and body of a raw HTTP/1.1 answer (the body is
// what follows the header: the server closes after it).
inline Answer ParseAnswer(const std::string& raw) {
  Answer a;
  const auto headerEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || headerEnd == std::string::npos || raw.size() < 12) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.body = raw.substr(headerEnd + 4);
  std::istringstream lines(raw.substr(0, headerEnd));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-type") a.contentType = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return a;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a request's body is framed.
enum class Framing {
  kLength,   // Content-Length, as our client sends it
  kNone,     // neither Content-Length nor chunked: an empty body
  kChunked,  // the body as one chunk
};

// A request as written on the wire. A Host header among `headers` replaces
// the default one.
inline std::string HttpRequest(const std::string& method, const std::string& path,
                               const std::string& body, const Headers& headers = {},
                               Framing framing = Framing::kLength) {
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  const bool ownHost =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; });
  if (!ownHost) r += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  switch (framing) {
    case Framing::kLength:
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
      break;
    case Framing::kNone:
      r += "\r\n";
      break;
    case Framing::kChunked: {
      std::ostringstream size;
      size << std::hex << body.size();
      r += "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body + "\r\n0\r\n\r\n";
      break;
    }
  }
  return r;
}

using zel::testing::FullBacklog;

// Run of another server on a thread of its own. Destroying it stops that
// server and waits (bounded) for Run, so that an assertion that fails
// before Run returns ends the test instead of hanging in the destructor of
// the future that holds Run.
class BackgroundRun {
 public:
  explicit BackgroundRun(ZELServer& server)
      : server_(server),
        result_(std::async(std::launch::async, [&server] { return server.Run(); })) {}
  ~BackgroundRun() {
    if (!result_.valid()) return;
    server_.Stop();
    if (result_.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return after Stop";
      std::abort();  // a server left behind would hang the suite
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Run's result, or nothing when it did not return within limit.
  std::optional<Error> Wait(std::chrono::milliseconds limit) {
    if (!result_.valid() || result_.wait_for(limit) != std::future_status::ready)
      return std::nullopt;
    return result_.get();
  }

 private:
  ZELServer& server_;
  std::future<Error> result_;
};

// --- the fixture ---

class ServerTest : public ::testing::Test {
 protected:
  virtual ServerOptions Options() const {
    ServerOptions o;
    o.router.checkInterval = 100ms;
    o.router.authTimeout = 2s;
    return o;
  }

  // Lines of this test only: tests of one binary share the log file.
  std::vector<std::string> Lines(const std::string& needle) const {
    return LogLinesWith(needle, logMark_);
  }

  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef SIGPIPE
      std::signal(SIGPIPE, SIG_IGN);
#endif
      tracelog::initLog();
    });
    logMark_ = ReadLog().size();
    farm_ = std::make_unique<farmsim::FarmSim>();
    ASSERT_TRUE(farm_->start().ok());
    farmAddr_ = "127.0.0.1:" + std::to_string(farm_->port());

    server_ = ZELServer::NewZELServer(0, Options());
    ASSERT_TRUE(server_->Listen().ok());
    port_ = server_->Port;
    ASSERT_GT(port_, 0);
    std::packaged_task<Error()> run([s = server_.get()] { return s->Run(); });
    runResult_ = run.get_future();
    runThread_ = std::thread(std::move(run));
  }

  void TearDown() override {
    StopServer();
    // A test that skips itself in SetUp has no farm.
    if (farm_) farm_->stop();
  }

  // Stops the server when it still runs, waits (bounded) for Run and
  // destroys the server, which releases whatever it abandoned: clients
  // still waiting for an answer see their connections end. A test whose
  // futures wait on the server calls this on every way out (OnExit), so
  // that a failed assertion never leaves a future to wait for ever.
  void StopServer() {
    if (runThread_.joinable()) {
      server_->Stop();
      if (runResult_.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "Run did not return";
        std::abort();  // a server left behind would hang the suite
      }
      runThread_.join();
    }
    server_.reset();
  }

  // Waits (bounded) for Run to return and gives its result.
  std::optional<Error> WaitRun(std::chrono::milliseconds limit = 15s) {
    if (runResult_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    Error e = runResult_.get();
    runThread_.join();
    return e;
  }

  Answer Post(const std::string& path, const std::string& body = {},
              const Headers& headers = {}) const {
    return ParseAnswer(RawExchange(port_, HttpRequest("POST", path, body, headers)));
  }

  // A POST with neither a body nor a Content-Length header.
  Answer PostNoBody(const std::string& path) const {
    return ParseAnswer(RawExchange(port_, HttpRequest("POST", path, "", {}, Framing::kNone)));
  }

  std::vector<bean::ListDevice> Devices() const {
    bean::ListDevicesResp rsp;
    const Answer a = PostNoBody("/devices");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(bean::FromJson(a.body, rsp).ok()) << a.body;
    return rsp.Devices;
  }

  static std::string Connect(const std::string& token, const std::string& addr) {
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
