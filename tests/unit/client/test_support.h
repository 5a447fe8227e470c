// Helpers of the client tests: a scripted local server, the trace log's
// new lines, fake device tools on PATH, and a scratch folder.
#pragma once

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zel::testing {

// One request the fake server received.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string contentType;
  std::string host;
  bool hasOrigin = false;
};

// An HTTP server on 127.0.0.1 (ephemeral port) that answers every POST with
// the status and body set for its path (404 when none) and records it.
class FakeServer {
 public:
  FakeServer() {
    server_.Post(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{req.method, req.path, req.body, req.get_header_value("Content-Type"),
                             req.get_header_value("Host"), req.has_header("Origin")});
        auto it = answers_.find(req.path);
        if (it == answers_.end()) {
          res.status = 404;
          return;
        }
        a = it->second;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "application/json; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // A stop before the accept loop runs would be lost: wait for it (bounded).
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FakeServer() {
    // The library drops a stop that comes before its accept loop runs, which
    // a loaded machine can delay past the wait above: repeat it (bounded).
    for (int i = 0; i < 5000 && !ended_; ++i) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
  }

  int port() const { return port_; }
  void answer(const std::string& path, int status, std::string body,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = Answer{status, std::move(body), delay};
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Today's trace log file (initLog must have run in this process).
inline std::string TodaysLog() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof(day), "%Y%m%d", &tm);
  return std::string("zellogs/zel.") + day + ".log";
}

// The lines written to the trace log since construction.
class LogTail {
 public:
  LogTail() : start_(ReadFile(TodaysLog()).size()) {}
  std::string text() const {
    std::string all = ReadFile(TodaysLog());
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  std::size_t start_;
};

// A fresh folder under the test's scratch directory, removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ = std::filesystem::absolute("scratch-" + name).string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable script `name` into dir that appends one line per
// argument ("[arg]", after a line with the count) to dir/<name>.calls,
// prints "<name> out" and "<name> err", and exits with `status`.
inline void WriteFakeTool(const std::string& dir, const std::string& name, int status) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n"
    << "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" << dir << "/" << name
    << ".calls'\n"
    << "echo '" << name << " out'\n"
    << "echo '" << name << " err' >&2\n"
    << "exit " << status << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace zel::testing
