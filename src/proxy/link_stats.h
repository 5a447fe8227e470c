// LinkStats: what a linked device has done since its link, for the long
// device list: the liveness watch's last round trip and its failures in a
// row, the connections open now and the bytes relayed (added by the relays
// as they write them, so a transfer shows while it runs). Written by the
// watch, each connection task and each relay, read by the API on other
// threads: atomics,
// relaxed, since every figure stands alone; the watch's failure text is the
// one figure that needs a lock, and only the watch and the list take it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace zel::proxy {

// One reading of LinkStats.
struct LinkFigures {
  // Checks in a row that failed; 0 while the farm answers.
  int checkFailures = 0;
  // Why the last check failed (the farm's refusal, a dial error); empty
  // when it passed.
  std::string checkError;
  // The last passed check's dial and handshake, in microseconds; -1 before
  // the first one passed.
  std::int64_t roundTripUs = -1;
  std::int64_t openConnections = 0;
  std::uint64_t connections = 0;  // every relayed connection since the link
  std::uint64_t bytesUp = 0;      // from local tools to the farm
  std::uint64_t bytesDown = 0;    // from the farm to local tools
  std::chrono::steady_clock::duration linkedFor{};
};

class LinkStats {
 public:
  LinkStats() : linkedAt_(std::chrono::steady_clock::now()) {}

  // The watch's outcome of one check.
  void checkPassed(std::chrono::steady_clock::duration roundTrip) {
    roundTripUs_.store(std::chrono::duration_cast<std::chrono::microseconds>(roundTrip).count(),
                       std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    checkFailures_ = 0;
    checkError_.clear();
  }
  void checkFailed(int failuresInARow, std::string why) {
    std::lock_guard lock(mu_);
    checkFailures_ = failuresInARow;
    checkError_ = std::move(why);
  }

  // A relayed connection from its start to its end.
  class OpenConnection {
   public:
    explicit OpenConnection(LinkStats& stats) : stats_(stats) { stats_.connectionOpened(); }
    ~OpenConnection() { stats_.connectionClosed(); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

   private:
    LinkStats& stats_;
  };
  void connectionOpened() {
    connections_.fetch_add(1, std::memory_order_relaxed);
    open_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Where a relay of this device adds the bytes it writes (RelayOptions::
  // movedUp/movedDown), as it writes them.
  std::atomic<std::uint64_t>& bytesUpCounter() { return bytesUp_; }
  std::atomic<std::uint64_t>& bytesDownCounter() { return bytesDown_; }

  LinkFigures read() const {
    LinkFigures f;
    {
      std::lock_guard lock(mu_);
      f.checkFailures = checkFailures_;
      f.checkError = checkError_;
    }
    f.roundTripUs = roundTripUs_.load(std::memory_order_relaxed);
    f.openConnections = open_.load(std::memory_order_relaxed);
    f.connections = connections_.load(std::memory_order_relaxed);
    f.bytesUp = bytesUp_.load(std::memory_order_relaxed);
    f.bytesDown = bytesDown_.load(std::memory_order_relaxed);
    f.linkedFor = std::chrono::steady_clock::now() - linkedAt_;
    return f;
  }

 private:
  const std::chrono::steady_clock::time_point linkedAt_;
  std::atomic<std::int64_t> roundTripUs_{-1};
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> bytesUp_{0};
  std::atomic<std::uint64_t> bytesDown_{0};
  mutable std::mutex mu_;
  int checkFailures_ = 0;   // under mu_
  std::string checkError_;  // under mu_
};

}  // namespace zel::proxy
