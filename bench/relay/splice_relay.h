// A minimal relay for bench_relay to measure zel against: one thread, one
// epoll loop, a pipe per direction and splice(2) between socket and pipe, so
// no byte passes through user space. Per accepted connection it dials the
// farm and makes the token handshake itself, as zel does, then relays until
// both directions have ended. Linux only; no idle bound, no logging.
#pragma once

#include <ctime>
#include <string>
#include <thread>
#include <vector>

class SpliceRelay {
 public:
  // Listens on a free loopback port per token, each relaying to farmPort
  // with its token; the thread runs until stop().
  SpliceRelay(int farmPort, const std::vector<std::string>& tokens);
  ~SpliceRelay();
  SpliceRelay(const SpliceRelay&) = delete;
  SpliceRelay& operator=(const SpliceRelay&) = delete;

  // The local port that relays with tokens[i].
  int port(std::size_t i) const { return ports_[i]; }
  // CPU seconds the relay's thread has used so far.
  double cpuSeconds() const;
  // Wakes the loop, closes every connection and joins; idempotent.
  void stop();

 private:
  void run();

  int farmPort_;
  std::vector<std::string> tokens_;
  std::vector<int> listeners_;
  std::vector<int> ports_;
  int epoll_ = -1;
  int wake_ = -1;      // an eventfd: written by stop()
  clockid_t clock_{};  // the loop thread's CPU clock
  std::thread thread_;
};
