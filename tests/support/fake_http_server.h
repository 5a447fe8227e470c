// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, on raw
// sockets: it answers each POST with the status and body set for its path
// (404 when none), may delay an answer or never give one, and records every
// request it read. Bound and listening when constructed, so a client may
// connect at once; one thread accepts and one serves each connection. Every
// wait is bounded by the destructor, which wakes and joins them all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace zel::testing {

// One request the fake server read.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string host;
  bool hasOrigin = false;
};

class FakeHttpServer {
 public:
  // port 0: one the system picks. Check listening() when a fixed port is
  // asked for.
  explicit FakeHttpServer(int port = 0) {
    fd_ = sock::ListenLoopback(port, 64, &port_);
    if (fd_ == sock::kNone) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
    sock::Close(fd_);
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool listening() const { return fd_ != sock::kNone; }
  int port() const { return port_; }

  void answer(const std::string& path, int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = Answer{status, std::move(body), delay, false};
  }
  // Reads the request for `path` ("*": every path) and never answers; the
  // connection stays open until the server is destroyed.
  void hang(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = Answer{0, "", std::chrono::milliseconds(0), true};
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int connections() const { return accepted_.load(); }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };

  // Short poll rounds so that a stop is seen without a wake-up channel.
  static constexpr int kPollMs = 20;

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  void acceptLoop() {
    while (!stopped()) {
      if (!sock::WaitReadable(fd_, kPollMs)) continue;
      sock::Socket c = sock::Accept(fd_);
      if (c == sock::kNone) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        sock::Close(c);
      });
    }
  }

  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
  }

  // Reads until `want` bytes are in buf or the peer closes; false on a stop
  // or a closed connection.
  bool readUntil(sock::Socket c, std::string& buf, const std::function<bool()>& done) {
    while (!done()) {
      if (stopped()) return false;
      if (!sock::WaitReadable(c, kPollMs)) continue;
      char chunk[4096];
      long n = sock::Recv(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(sock::Socket c) {
    std::string buf;
    if (!readUntil(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) return;
    std::size_t headEnd = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, headEnd);
    Seen seen;
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.find(' ', sp1 + 1);
    seen.method = requestLine.substr(0, sp1);
    seen.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "content-type") seen.contentType = value;
      if (name == "host") seen.host = value;
      if (name == "origin") seen.hasOrigin = true;
    }
    std::size_t bodyStart = headEnd + 4;
    if (!readUntil(c, buf, [&] { return buf.size() >= bodyStart + contentLength; })) return;
    seen.body = buf.substr(bodyStart, contentLength);

    Answer a{404, "", std::chrono::milliseconds(0), false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
      auto it = answers_.find(seen.path);
      if (it == answers_.end()) it = answers_.find("*");
      if (it != answers_.end()) a = it->second;
    }
    if (a.hang || a.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      if (a.hang) {
        cv_.wait(lock, [this] { return stop_; });
      } else {
        cv_.wait_for(lock, a.delay, [this] { return stop_; });
      }
      if (stop_) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" +
                      "Content-Type: application/json; charset=utf-8\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\n" +
                      "Connection: close\r\n\r\n" + a.body;
    for (std::size_t sent = 0; sent < out.size();) {
      long n = sock::Send(c, out.data() + sent, out.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  sock::Socket fd_ = sock::kNone;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> conns_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

}  // namespace zel::testing
