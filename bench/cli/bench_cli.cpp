// bench_cli: how long a user waits for zel's commands, next to the Android
// Debug Bridge doing the same against its own server, and what an idle zel
// server holds after a burst of requests.
//
//   bench_cli [--zel PATH] [--adb PATH] [--runs N] [--devices K] [--json FILE]
//
// Works in a fresh temporary folder with ZEL_SERVER_PORT on a free loopback
// port (and HOME there, for adb's keys). Figures:
//   - `zel version`: process start alone;
//   - the first `zel devices` with no server running (it starts one and
//     waits for it), each run from a stopped server;
//   - `zel devices` against a running server, empty and with K devices of
//     an in-process farm simulator, next to `adb devices` against a running
//     adb server (ANDROID_ADB_SERVER_PORT on a free port), and next to one
//     POST /devices without a process start;
//   - the idle server's resident memory and thread count before and after a
//     burst of 300 concurrent requests.
// Everything it started is stopped at the end: the zel server by /kill, then
// by process id; the adb server by `adb kill-server`, then by process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// Runs a program with its output on the null device; the exit status, or
// -1 when it could not start or did not end within `limit` (it is then
// killed).
int run(const std::string& program, std::vector<std::string> args,
        std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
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
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes running `exe` whose working folder is `dir`, or whose
// command line contains `marker` when it is not empty.
std::vector<pid_t> findProcesses(const fs::path& exe, const fs::path& dir,
                                 const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const fs::path want = fs::canonical(exe, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (fs::read_symlink(entry.path() / "exe", e1) != want) continue;
    bool hit = marker.empty()
                   ? fs::read_symlink(entry.path() / "cwd", e2) == dir
                   : readFile(entry.path() / "cmdline").find(marker) != std::string::npos;
    if (hit) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

// A field of /proc/<pid>/status ("VmRSS", "Threads") as its text.
std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

// One POST to 127.0.0.1:port with a bounded wait; the status, or -1.
int post(int port, const std::string& path, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Done once the head and the announced body are in.
    auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl == std::string::npos) cl = got.find("content-length: ");
      std::size_t want = cl == std::string::npos || cl > headEnd
                             ? 0
                             : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= headEnd + 4 + want) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(got.c_str() + 9);
}

bool waitPortFree(int port, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Figures {
  double min, median, p90, max, mean;
};

// Every figure printed, in order, for --json.
std::vector<std::pair<std::string, Figures>> gTimes;
std::vector<std::pair<std::string, std::string>> gValues;

// A JSON string: the names here are ours, so quotes and backslashes suffice.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool writeJson(const std::string& file) {
  std::ofstream out(file);
  out << "{\"times_ms\": {";
  for (std::size_t i = 0; i < gTimes.size(); ++i) {
    const Figures& f = gTimes[i].second;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"min\": %.3f, \"median\": %.3f, \"p90\": %.3f, \"max\": %.3f, "
                  "\"mean\": %.3f}",
                  f.min, f.median, f.p90, f.max, f.mean);
    out << (i ? ",\n  " : "\n  ") << jsonText(gTimes[i].first) << ": " << buf;
  }
  out << "},\n \"values\": {";
  for (std::size_t i = 0; i < gValues.size(); ++i) {
    out << (i ? ",\n  " : "\n  ") << jsonText(gValues[i].first) << ": "
        << jsonText(gValues[i].second);
  }
  out << "}}\n";
  return static_cast<bool>(out);
}

Figures summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  double sum = 0;
  for (double v : ms) sum += v;
  return {ms.front(), at(0.5), at(0.9), ms.back(), sum / ms.size()};
}

// Times `runs` calls of fn (each after `prepare`, untimed); false when one
// of them fails. Prints the figures and gives the median.
bool measure(const std::string& what, int runs, const std::function<bool()>& fn,
             double* median = nullptr, const std::function<bool()>& prepare = nullptr) {
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    if (prepare && !prepare()) {
      std::fprintf(stderr, "bench_cli: preparing %s failed at run %d\n", what.c_str(), i);
      return false;
    }
    const auto t0 = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "bench_cli: %s failed at run %d\n", what.c_str(), i);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Figures f = summarize(std::move(ms));
  gTimes.emplace_back(what, f);
  std::printf("%-46s %4d runs  min %8.3f  median %8.3f  p90 %8.3f  max %8.3f  mean %8.3f ms\n",
              what.c_str(), runs, f.min, f.median, f.p90, f.max, f.mean);
  std::fflush(stdout);
  if (median) *median = f.median;
  return true;
}

// 300 requests at once (one connection each, from 30 threads), then the
// server's resident memory and threads once it has been idle for a second.
bool burst(int port, pid_t server) {
  constexpr int kRequests = 300;
  constexpr int kThreads = 30;
  gValues.emplace_back("idle server VmRSS before the burst", statusField(server, "VmRSS"));
  gValues.emplace_back("idle server threads before the burst", statusField(server, "Threads"));
  std::printf("server idle before the burst: VmRSS %s, Threads %s\n",
              statusField(server, "VmRSS").c_str(), statusField(server, "Threads").c_str());
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  const auto t0 = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kRequests; i += kThreads) {
        const char* path = i % 2 ? "/devices" : "/ping";
        if (post(port, path) != 200) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  int failed = 0;
  for (int f : failures) failed += f;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gValues.emplace_back("idle server VmRSS after the burst", statusField(server, "VmRSS"));
  gValues.emplace_back("idle server threads after the burst", statusField(server, "Threads"));
  std::printf(
      "burst of %d requests (%d threads): %.1f ms, %d failed; idle after: VmRSS %s, Threads %s\n",
      kRequests, kThreads, ms, failed, statusField(server, "VmRSS").c_str(),
      statusField(server, "Threads").c_str());
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string zelBin = ZEL_BUILT_BIN;
  std::string adbBin = "/usr/bin/adb";
  int runs = 100;
  int devices = 20;
  std::string json;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--zel" && i + 1 < argc) {
      zelBin = argv[++i];
    } else if (a == "--adb" && i + 1 < argc) {
      adbBin = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--devices" && i + 1 < argc) {
      devices = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--json" && i + 1 < argc) {
      json = fs::absolute(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_cli [--zel PATH] [--adb PATH] [--runs N] [--devices K] "
                   "[--json FILE]\n");
      return 2;
    }
  }
  zelBin = fs::absolute(zelBin);

  char tmpl[] = "/tmp/zel-bench-cli.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);
  const int port = freeLoopbackPort();
  const int adbPort = freeLoopbackPort();
  ::setenv("ZEL_SERVER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(adbPort).c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);  // adb keeps its keys under $HOME/.android
  ::unsetenv("ZEL_DAEMON");

  const bool haveAdb = ::access(adbBin.c_str(), X_OK) == 0;
  const std::string adbMarker = "tcp:" + std::to_string(adbPort);
  zel::farmsim::FarmSim farm;
  int status = 1;
  do {
    if (!farm.start().ok()) break;
    if (!measure("zel version (process start, no server)", runs,
                 [&] { return run(zelBin, {"version"}) == 0; }))
      break;

    // Each run starts from no server: stopped (untimed) before it.
    const int firstRuns = std::max(1, std::min(runs, 20));
    if (!measure(
            "first zel devices, no server running", firstRuns,
            [&] { return run(zelBin, {"devices"}) == 0; }, nullptr,
            [&] {
              run(zelBin, {"kill-server"});
              return waitPortFree(port, std::chrono::seconds(10));
            }))
      break;

    double zelMedian = 0;
    if (!measure(
            "zel devices, empty table", runs, [&] { return run(zelBin, {"devices"}) == 0; },
            &zelMedian))
      break;
    if (haveAdb) {
      if (run(adbBin, {"start-server"}) != 0) {
        std::fprintf(stderr, "bench_cli: the adb server did not start\n");
        break;
      }
      double adbMedian = 0;
      if (!measure(
              "adb devices, running adb server", runs,
              [&] { return run(adbBin, {"devices"}) == 0; }, &adbMedian))
        break;
      std::printf("zel devices / adb devices (medians): %.2f\n", zelMedian / adbMedian);
      gValues.emplace_back("zel devices / adb devices (medians)",
                           std::to_string(zelMedian / adbMedian));
    } else {
      std::printf("adb not found at %s: no comparison\n", adbBin.c_str());
    }

    const std::vector<pid_t> servers = findProcesses(zelBin, dir, "");
    if (servers.size() != 1) {
      std::fprintf(stderr, "bench_cli: %zu zel servers run here\n", servers.size());
      break;
    }
    if (!burst(port, servers.front())) break;

    bool linked = true;
    for (int k = 0; k < devices && linked; ++k) {
      const std::string token = "bench-token-" + std::to_string(k);
      linked = farm.SetToken(token, {}).ok() &&
               post(port, "/connect",
                    zel::bean::ToJson(zel::bean::ConnectReq{
                        token, "127.0.0.1:" + std::to_string(farm.port())})) == 200;
    }
    if (!linked) {
      std::fprintf(stderr, "bench_cli: linking the devices failed\n");
      break;
    }
    if (!measure("zel devices, " + std::to_string(devices) + " devices", runs,
                 [&] { return run(zelBin, {"devices"}) == 0; }))
      break;
    if (!measure("POST /devices in process (no zel process)", runs,
                 [&] { return post(port, "/devices") == 200; }))
      break;
    status = 0;
    if (!json.empty() && !writeJson(json)) {
      std::fprintf(stderr, "bench_cli: cannot write %s\n", json.c_str());
      status = 1;
    }
  } while (false);

  run(zelBin, {"kill-server"});
  if (haveAdb) run(adbBin, {"kill-server"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  killAll(findProcesses(zelBin, dir, ""));
  if (haveAdb) killAll(findProcesses(adbBin, dir, adbMarker));
  farm.stop();
  fs::current_path("/");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
