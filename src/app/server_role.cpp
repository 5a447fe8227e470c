#include "app/server_role.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error_text.h"
#include "base/escape.h"
#include "client/console.h"
#include "server/zel_server.h"
#include "tracelog/log.h"

namespace zel::app {

namespace process = client::process;

bool InServerRole() {
  const char* v = std::getenv(process::kDaemonEnv);
  return v && std::strcmp(v, process::kDaemonValue) == 0;
}

ServerRole::ServerRole() : ready_(process::ReadyNotifier::FromEnvironment()) {}

void ServerRole::say(std::string_view line) {
  // Started by a client, the lines are the client's to print: its output
  // is not ours.
  if (ready_.Present()) {
    ready_.Say(line);
  } else {
    client::Println(line);
  }
}

namespace {

// ZEL_LOOPS: how many event loops the server runs (one per hardware thread
// when unset); for a machine whose cores are shared, and for benchmarks.
// A value that is not a whole number from 2 to 64 is named in a warning
// and the default holds.
int LoopsFromEnvironment(std::string& warning) {
  const char* v = std::getenv("ZEL_LOOPS");
  if (!v || !*v) return 0;
  int n = 0;
  const char* end = v + std::strlen(v);
  const auto [at, ec] = std::from_chars(v, end, n);
  if (ec == std::errc() && at == end && n >= 2 && n <= 64) return n;
  warning = fmt::format(
      "* ZEL_LOOPS={} not understood (a whole number from 2 to 64): one event loop per "
      "hardware thread",
      EscapeControls(v));
  return 0;
}

}  // namespace

Error ServerRole::Serve(int port) {
  say(fmt::format("* zel server not running; starting now at tcp:{}", port));
  std::string loopsWarning;
  server::ServerOptions options;
  options.loops = LoopsFromEnvironment(loopsWarning);
  if (!loopsWarning.empty()) {
    say(loopsWarning);
    tracelog::Warnf("{}", loopsWarning.substr(2));
  }
  std::unique_ptr<server::ZELServer> server;
  try {
    server = server::ZELServer::NewZELServer(port, std::move(options));
  } catch (const boost::system::system_error& e) {
    // The event loops could not be made (each needs descriptors of its
    // own): said as a failed listen is, not left to an abort that the
    // client could only report as a failed start.
    const auto ec = e.code();
    const std::string why = fmt::format("make event loops: {}", ErrorCodeText(ec));
    if (ec == boost::asio::error::no_descriptors ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      say(fmt::format(
          "* zel server cannot start at tcp:{}: it has run out of file descriptors ({})", port,
          why));
      say("* raise the limit of open files (ulimit -n), then start it again");
    } else {
      say(fmt::format("* zel server cannot start at tcp:{}: {}", port, why));
    }
    tracelog::Errorf("start server failed:{}", why);
    tracelog::FinishLog();
    client::FlushStdout();
    ready_.Close();
    return Error();
  }
  Error err = server->Listen();
  if (err.ok()) {
    // Standard output is the terminal's or whatever the one who started us
    // gave: a caller that reads it to its end must not wait for this server.
    process::QuietStdout quiet;
    if (Error q = quiet.Quiet(); !q.ok()) tracelog::Warnf("quiet standard output failed:{}", q);
    // Started by a client: nothing of ours may hold any output once the
    // client exits. Started by hand, the role keeps its output for after
    // the server stops.
    if (ready_.Present()) quiet.Drop();
    ready_.NotifyReady();
    err = server->Run();
    quiet.Restore();
  } else {
    // Not listening, it still releases what it holds: Run only cleans up
    // and gives back the same error.
    err = server->Run();
  }
  if (!err.ok() && server->OutOfDescriptors()) {
    // Another port would fail the same way.
    say(fmt::format("* zel server cannot listen at tcp:{}: it has run out of file descriptors ({})",
                    port, err));
    say("* raise the limit of open files (ulimit -n), then start it again");
    tracelog::Errorf("start server failed:{}", err);
  } else if (!err.ok()) {
    say(
        fmt::format("* port {} may have been used, set variable \"ZEL_SERVER_PORT\" in your system "
                    "environment to specify a port",
                    server->Port));
    say("* or start up server by \"zel -p <port> start-server\"");
    tracelog::Errorf("start server failed:{}", err);
  }
  // The end of the server is the end of its log's day.
  tracelog::FinishLog();
  client::FlushStdout();
  // After the hint: the client it tells falls back to checking the port.
  ready_.Close();
  return Error();
}

}  // namespace zel::app
