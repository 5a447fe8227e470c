#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "console.h"

namespace zel::farmsim {

namespace {

// What the reader thread and the console's control handler hand over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;    // end of standard input, or an unreadable one
  bool stopped = false;  // a stop request
};

// Leaked: the control handler and a reader blocked in ReadFile may outlive
// RunConsole until the process exits.
Inbox& inbox() {
  static auto* box = new Inbox;
  return *box;
}

// Runs on a thread of the system's own, not in a signal context.
BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  Inbox& box = inbox();
  {
    std::lock_guard lock(box.mu);
    box.stopped = true;
  }
  box.cv.notify_all();
  return TRUE;
}

// Anonymous pipes and consoles have no waitable reads: a thread of its own
// blocks in ReadFile. Lines may end with "\r\n".
void readLines() {
  Inbox& box = inbox();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  for (;;) {
    char chunk[4096];
    DWORD got = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0) {
      break;
    }
    pending.append(chunk, got);
    std::lock_guard lock(box.mu);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      box.lines.push_back(std::move(line));
    }
    box.cv.notify_all();
  }
  {
    std::lock_guard lock(box.mu);
    box.ended = true;
  }
  box.cv.notify_all();
}

}  // namespace

Error InstallStopHandlers() {
  inbox();
  if (!SetConsoleCtrlHandler(onControl, TRUE)) return Error("SetConsoleCtrlHandler failed");
  return {};
}

void RunConsole(bool readStdin, const std::function<bool(const std::string&)>& onLine) {
  Inbox& box = inbox();
  if (readStdin) std::thread(readLines).detach();
  std::unique_lock lock(box.mu);
  for (;;) {
    box.cv.wait(lock,
                [&] { return box.stopped || !box.lines.empty() || (readStdin && box.ended); });
    if (box.stopped) return;
    if (box.lines.empty()) return;  // end of input
    const std::string line = std::move(box.lines.front());
    box.lines.pop_front();
    if (line.empty()) continue;
    lock.unlock();
    const bool quit = onLine(line);
    lock.lock();
    if (quit) return;
  }
}

}  // namespace zel::farmsim
