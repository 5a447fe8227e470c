// bench_cli: how long a user waits for `zel devices` against a running
// server, next to what the same exchange costs without starting a process.
//
//   bench_cli [--zel PATH] [--runs N] [--devices K]
//
// Works in a fresh temporary folder with ZEL_SERVER_PORT on a free loopback
// port; starts the server with `zel start-server`, links K devices of an
// in-process farm simulator through the API, and stops the server at the
// end (by /kill, then by process id if it is still there).
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bean/bean.h"
#include "farm_sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Runs zel with its output on the null device; the exit status, or -1 when
// it could not start or did not end within `limit` (it is then killed).
int runZel(const std::string& zel, std::vector<std::string> args,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(zel.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, zel.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills the zel processes whose working directory is `dir` (the server this
// benchmark started, if /kill did not end it).
void killServersIn(const fs::path& dir, const std::string& zel) {
  std::error_code ec;
  const fs::path exe = fs::canonical(zel, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (fs::read_symlink(entry.path() / "cwd", e1) == dir &&
        fs::read_symlink(entry.path() / "exe", e2) == exe) {
      ::kill(std::stoi(name), SIGKILL);
    }
  }
}

struct Figures {
  double min, median, p90, p99, max, mean;
};

Figures summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  double sum = 0;
  for (double v : ms) sum += v;
  return {ms.front(), at(0.5), at(0.9), at(0.99), ms.back(), sum / ms.size()};
}

void print(const char* what, int runs, const Figures& f) {
  std::printf(
      "%-44s %5d runs  min %7.3f  median %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f  mean %7.3f ms\n",
      what, runs, f.min, f.median, f.p90, f.p99, f.max, f.mean);
}

// Times `runs` calls of fn; false when one of them fails.
bool measure(const char* what, int runs, const std::function<bool()>& fn) {
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "bench_cli: %s failed at run %d\n", what, i);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  print(what, runs, summarize(std::move(ms)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string zelBin = ZEL_BUILT_BIN;
  int runs = 200;
  int devices = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--zel" && i + 1 < argc) {
      zelBin = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--devices" && i + 1 < argc) {
      devices = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_cli [--zel PATH] [--runs N] [--devices K]\n");
      return 2;
    }
  }
  zelBin = fs::absolute(zelBin);

  char tmpl[] = "/tmp/zel-bench-cli.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);
  const int port = freeLoopbackPort();
  ::setenv("ZEL_SERVER_PORT", std::to_string(port).c_str(), 1);

  zel::farmsim::FarmSim farm;
  int status = 1;
  do {
    if (farm.start()) break;
    if (!measure("zel version (process start, no server)", runs,
                 [&] { return runZel(zelBin, {"version"}) == 0; }))
      break;
    if (runZel(zelBin, {"start-server"}) != 0) {
      std::fprintf(stderr, "bench_cli: the server did not start\n");
      break;
    }
    if (!measure("zel devices, empty table", runs,
                 [&] { return runZel(zelBin, {"devices"}) == 0; }))
      break;

    httplib::Client api("127.0.0.1", port);
    api.set_read_timeout(30, 0);
    bool linked = true;
    for (int k = 0; k < devices && linked; ++k) {
      const std::string token = "bench-token-" + std::to_string(k);
      linked = farm.SetToken(token, {}).ok();
      const auto rsp = api.Post("/connect",
                                zel::bean::ToJson(zel::bean::ConnectReq{
                                    token, "127.0.0.1:" + std::to_string(farm.port())}),
                                "application/json");
      linked = linked && rsp && rsp->status == 200;
    }
    if (!linked) {
      std::fprintf(stderr, "bench_cli: linking the devices failed\n");
      break;
    }
    const std::string label = "zel devices, " + std::to_string(devices) + " devices";
    if (!measure(label.c_str(), runs, [&] { return runZel(zelBin, {"devices"}) == 0; })) break;
    if (!measure("POST /devices in process (no zel process)", runs, [&] {
          auto rsp = api.Post("/devices");
          return rsp && rsp->status == 200;
        }))
      break;
    status = 0;
  } while (false);

  runZel(zelBin, {"kill-server"});
  killServersIn(dir, zelBin);
  farm.stop();
  fs::current_path("/");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
