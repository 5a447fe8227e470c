// Lines per second into the daily log file from 1, 2 and 4 threads at once,
// and what one logging call cost its thread (median, 99.9th percentile,
// worst), then a check that every line reached the file whole and in each
// thread's order. Prints figures; asserts no timing.
// Usage: bench_log [lines per thread] [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tracelog/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tl = zel::tracelog;

struct Run {
  double linesPerSecond = 0;
  double p50us = 0, p999us = 0, worstUs = 0;
  bool whole = true;
  std::size_t lines = 0;
};

// Every line is "... worker <t> line <i> <padding>": in the file, each
// worker's numbers must come 0, 1, 2, ... with the padding intact.
bool checkFile(const fs::path& dir, int threads, long perThread, const std::string& pad,
               std::size_t* lines) {
  std::vector<long> next(static_cast<std::size_t>(threads), 0);
  bool ok = true;
  *lines = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("worker ");
      if (at == std::string::npos) continue;
      ++*lines;
      int t = -1;
      long i = -1;
      char rest[16] = {};
      if (std::sscanf(line.c_str() + at, "worker %d line %ld %15s", &t, &i, rest) != 3 || t < 0 ||
          t >= threads || i != next[static_cast<std::size_t>(t)] ||
          line.find(pad) == std::string::npos) {
        ok = false;
        continue;
      }
      ++next[static_cast<std::size_t>(t)];
    }
  }
  for (long n : next) ok = ok && n == perThread;
  return ok;
}

Run run(const fs::path& dir, int threads, long perThread) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);  // private, as the log's own folder is
  auto logger =
      tl::NewLogger("bench", "bench", tl::WithSavePath(dir.string()), tl::WithMaxSaveDays(3));
  logger->SetOutput(tl::DiscardOutput());
  const std::string pad(80, 'x');  // a line of about 150 bytes, as the relay's are
  std::vector<std::vector<float>> costs(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = costs[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(perThread));
      for (long i = 0; i < perThread; ++i) {
        std::string msg = fmt::format("worker {} line {} {}", t, i, pad);
        const auto c0 = Clock::now();
        logger->Log(tl::Level::kInfo, std::move(msg));
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - c0).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& hook : logger->Hooks(tl::Level::kInfo)) {
    if (auto* file = dynamic_cast<tl::FileHook*>(hook.get())) file->Writer()->Finish();
  }
  std::vector<float> all;
  for (auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  std::sort(all.begin(), all.end());
  Run r;
  r.linesPerSecond = static_cast<double>(all.size()) / secs;
  r.p50us = all[all.size() / 2];
  r.p999us = all[all.size() * 999 / 1000];
  r.worstUs = all.back();
  r.whole = checkFile(dir, threads, perThread, pad, &r.lines);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const long perThread = argc > 1 ? std::atol(argv[1]) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zel_bench_log";
  std::printf("%-8s %12s %10s %10s %10s  %s\n", "threads", "lines/s", "p50 us", "p99.9 us",
              "worst us", "lines whole, in order");
  for (const int threads : {1, 2, 4}) {
    const Run r = run(dir, threads, perThread);
    std::printf("%-8d %12.0f %10.2f %10.2f %10.1f  %s (%zu)\n", threads, r.linesPerSecond, r.p50us,
                r.p999us, r.worstUs, r.whole ? "yes" : "NO", r.lines);
  }
  fs::remove_all(dir);
  return 0;
}
