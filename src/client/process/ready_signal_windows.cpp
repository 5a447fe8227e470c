// The start signal between a client and the server it starts, on Windows:
// an anonymous pipe whose writing end the server inherits by handle value.
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "client/process/process.h"
#include "client/process/windows_util.h"

namespace zel::client::process {
namespace {

HANDLE handleOf(std::intptr_t v) {
  return reinterpret_cast<HANDLE>(v);
}

// Anonymous pipes have no overlapped reads: look at the pipe this often.
constexpr std::chrono::milliseconds kPeekInterval{5};

}  // namespace

void CloseEnd(std::intptr_t& h) {
  if (h == -1) return;
  CloseHandle(handleOf(h));
  h = -1;
}

Result<ReadyPipe> ReadyPipe::Open() {
  // Neither end inheritable: StartDetached marks the writing end for the
  // one process it starts.
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) {
    return Error("start signal pipe: " + win::LastError());
  }
  ReadyPipe pipe;
  pipe.read_ = reinterpret_cast<std::intptr_t>(r);
  pipe.write_ = reinterpret_cast<std::intptr_t>(w);
  return pipe;
}

ReadyPipe::Signal ReadyPipe::Wait(std::chrono::steady_clock::time_point deadline,
                                  const OutputSink& output) {
  CloseWriteEnd();
  if (read_ == -1) return Signal::kClosed;
  for (;;) {
    if (std::optional<Signal> settled = takeLines(output)) return *settled;
    DWORD avail = 0;
    if (!PeekNamedPipe(handleOf(read_), nullptr, 0, nullptr, &avail, nullptr)) {
      return Signal::kClosed;  // ERROR_BROKEN_PIPE: every writer has gone
    }
    if (avail > 0) {
      char buf[64];
      DWORD got = 0;
      DWORD want = avail < sizeof(buf) ? avail : static_cast<DWORD>(sizeof(buf));
      if (!ReadFile(handleOf(read_), buf, want, &got, nullptr) || got == 0) {
        return Signal::kClosed;
      }
      got_.append(buf, got);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Signal::kTimedOut;
    std::this_thread::sleep_for(kPeekInterval);
  }
}

ReadyNotifier ReadyNotifier::FromEnvironment() {
  const char* value = std::getenv(kReadyEnv);
  if (!value) return {};
  std::string text = value;
  SetEnvironmentVariableA(kReadyEnv, nullptr);
  _putenv_s(kReadyEnv, "");
  unsigned long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0) return {};
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  if (GetFileType(h) != FILE_TYPE_PIPE) return {};
  // Ours alone: not for any process we might start.
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  ReadyNotifier n;
  n.end_ = reinterpret_cast<std::intptr_t>(h);
  return n;
}

void ReadyNotifier::write(std::string_view rest) {
  if (end_ == -1) return;
  while (!rest.empty()) {
    DWORD written = 0;
    // A client that went away (ERROR_NO_DATA) waits for nothing.
    if (!WriteFile(handleOf(end_), rest.data(), static_cast<DWORD>(rest.size()), &written,
                   nullptr) ||
        written == 0) {
      break;
    }
    rest.remove_prefix(written);
  }
}

}  // namespace zel::client::process
