#include "client/handler/start_server.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/console.h"
#include "client/process/process.h"
#include "server/zel_server.h"
#include "tracelog/log.h"

namespace zel::client {
namespace {

bool inServerRole() {
  const char* v = std::getenv(process::kDaemonEnv);
  return v && std::strcmp(v, process::kDaemonValue) == 0;
}

// A /ping that logs nothing: used only to learn that our own server serves.
bool answersPong(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(2));
  auto res = client.Post("/ping", httplib::Headers{{"Host", fmt::format("127.0.0.1:{}", port)}});
  if (!res || res->status != 200) return false;
  bean::CommonRsp rsp;
  return bean::FromJson(res->body, rsp).ok() && rsp.Ret == 200 && rsp.Msg == "pong";
}

// A server started by a client inherits the client's standard output. Held
// for as long as the server lives, even aside, it keeps the caller of the
// client (`$(zel devices)`, a pipe, CI) waiting for an end of output that
// never comes. So once our own server answers, the kept original is let go;
// until then it is kept, and a server that cannot start still prints its
// hint where the client writes. Runs only in a process started detached: a
// server role started by hand is the caller's own foreground process, and
// keeps its output for after the server stops.
class StdoutReleaser {
 public:
  StdoutReleaser(process::QuietStdout& quiet, int port, bool enabled) : quiet_(quiet), port_(port) {
    if (enabled) thread_ = std::thread([this] { loop(); });
  }
  ~StdoutReleaser() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  StdoutReleaser(const StdoutReleaser&) = delete;
  StdoutReleaser& operator=(const StdoutReleaser&) = delete;

 private:
  // Between probes while the server comes up.
  static constexpr std::chrono::milliseconds kProbeInterval{20};

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      lock.unlock();
      bool up = answersPong(port_);
      lock.lock();
      if (up) {
        if (!done_) quiet_.Drop();
        return;
      }
      cv_.wait_for(lock, kProbeInterval, [this] { return done_; });
    }
  }

  process::QuietStdout& quiet_;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

cli::Command StartServerHandler::Command() {
  cli::Command c;
  c.Name = "start-server";
  c.Usage = "start zel server";
  c.Description = "ensure that there is a server running";
  c.Action = [](cli::Context& ctx) { return NewStartServerHandler()->handle(ctx); };
  return c;
}

bool StartServerHandler::checkZELServerAlive() {
  bean::CommonRsp rsp;
  if (Error err = DoRequest("ping", nullptr, rsp)) {
    tracelog::Infof("check zel server alive:{}", err);
    return false;
  }
  return rsp.Ret == 200 && rsp.Msg == "pong";
}

Result<std::optional<long>> StartServerHandler::background(int port) {
  if (inServerRole()) return std::optional<long>();
  Result<long> pid = process::StartDetached(
      process::SelfExecutable(), {"-p", std::to_string(port), "start-server"},
      process::DaemonEnvironment(process::CurrentEnvironment()));
  if (!pid) return pid.error();
  return std::optional<long>(*pid);
}

Error StartServerHandler::handle(cli::Context&) {
  if (checkZELServerAlive()) return Error();
  int port = GetZELServerPort();
  auto started = background(port);
  if (!started) return Error("start zel server failed", started.error());
  if (!started->has_value()) return serve(port);

  auto start = std::chrono::steady_clock::now();
  auto deadline = start + kStartDeadline;
  for (int k = 1;; ++k) {
    auto tick = start + k * kStartCheckInterval;
    // The deadline wins a tie with the last tick.
    if (tick >= deadline || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_until(tick);
    if (checkZELServerAlive()) return Error();
  }
  std::this_thread::sleep_until(deadline);
  return Error(fmt::format("* start failed at tcp:{}", port));
}

Error StartServerHandler::serve(int port) {
  auto server = server::ZELServer::NewZELServer(port);
  Println(fmt::format("* zel server not running; starting now at tcp:{}", port));
  process::QuietStdout quiet;
  if (Error err = quiet.Quiet()) tracelog::Warnf("quiet standard output failed:{}", err);
  Error err;
  {
    StdoutReleaser releaser(quiet, port, process::StartedDetached());
    err = server->Run();
  }
  quiet.Restore();
  if (err) {
    Println(
        fmt::format("* port {} may have been used, set variable \"ZEL_SERVER_PORT\" in your system "
                    "environment to specify a port",
                    server->Port));
    Println("* or start up server by \"zel -p <port> start-server\"");
    tracelog::Errorf("start server failed:{}", err);
  }
  FlushStdout();
  return Error();
}

std::shared_ptr<StartServerHandler> NewStartServerHandler() {
  return std::make_shared<StartServerHandler>();
}

}  // namespace zel::client
