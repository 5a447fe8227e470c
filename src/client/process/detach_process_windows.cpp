// The detached start of the server process and the server role's standard
// output, for Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "base/text_windows.h"
#include "client/process/process.h"
#include "client/process/windows_util.h"

namespace zel::client::process {

std::string SelfExecutable() {
  // Long paths reach 32767 characters; UTF-16, since the ANSI form loses
  // whatever its code page lacks.
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return zel::win::Narrow(buf);
}

// No console of its own and none of the client's: closing the client's
// console does not end the server.
static void DetachProcess(DWORD& creationFlags) {
  creationFlags |= DETACHED_PROCESS;
}

Result<long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string> env, ReadyPipe* ready) {
  HANDLE readyEnd = nullptr;
  if (ready && ready->WriteEnd() != -1) {
    // An inherited handle keeps its value in the child: the value names it.
    readyEnd = reinterpret_cast<HANDLE>(ready->WriteEnd());
    SetHandleInformation(readyEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    env.push_back(
        fmt::format("{}={}", kReadyEnv,
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(readyEnd))));
  }
  const std::wstring block = win::EnvironmentBlock(std::move(env));
  DWORD flags = 0;
  DetachProcess(flags);
  HANDLE nullIn = win::OpenNull(false);
  HANDLE nullOut = win::OpenNull(true);
  std::string error;
  // Nothing of the caller's output: Wine hands a standard handle's Unix
  // descriptor to the new process as its own, where no Windows call can
  // close it, so a caller reading that output to its end would wait as long
  // as the server lives; and a console the detached server does not belong
  // to takes none of its writes anyway.
  HANDLE process = win::Start(zel::win::Widen(program), win::CommandLine(program, args), &block,
                              flags, nullIn, nullOut, nullOut, error, readyEnd);
  if (nullIn != INVALID_HANDLE_VALUE) CloseHandle(nullIn);
  if (nullOut != INVALID_HANDLE_VALUE) CloseHandle(nullOut);
  // Only the server may hold the writing end, or its end never shows.
  if (ready) ready->CloseWriteEnd();
  if (!process) return Error(fmt::format("{}: {}", program, error));
  long pid = static_cast<long>(GetProcessId(process));
  CloseHandle(process);  // never waited for
  return pid;
}

QuietStdout::~QuietStdout() {
  Restore();
}

Error QuietStdout::Quiet() {
  if (saved_ >= 0) return Error();
  std::cout.flush();
  std::fflush(stdout);
  int saved = _dup(_fileno(stdout));
  if (saved < 0) return Error("keep standard output failed");
  int null = _open("NUL", _O_WRONLY);
  if (null < 0 || _dup2(null, _fileno(stdout)) < 0) {
    if (null >= 0) _close(null);
    _close(saved);
    return Error("open the null device failed");
  }
  _close(null);
  saved_ = saved;
  return Error();
}

void QuietStdout::Drop() {
  if (saved_ < 0) return;
  _close(saved_);
  saved_ = -1;
}

void QuietStdout::Restore() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  (void)_dup2(saved_, _fileno(stdout));
  _close(saved_);
  saved_ = -1;
}

}  // namespace zel::client::process
