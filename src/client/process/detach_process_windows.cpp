// The detached start of the server process and the server role's standard
// output, for Windows.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/text_windows.h"
#include "client/process/process.h"
#include "client/process/stdout_fd.h"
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
// console does not end the server. A process group of its own: the Ctrl+C
// or Ctrl+Break of the terminal that started it is not the server's, and
// under Wine the server leaves the terminal's session, whose end would
// otherwise hang it up.
static void DetachProcess(DWORD& creationFlags) {
  creationFlags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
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

namespace stdout_fd {

int Keep() {
  return _dup(_fileno(stdout));
}

int OpenNull() {
  return _open("NUL", _O_WRONLY);
}

bool PointAt(int fd) {
  return _dup2(fd, _fileno(stdout)) == 0;
}

void Close(int fd) {
  _close(fd);
}

std::string LastErrorText() {
  return std::strerror(errno);
}

}  // namespace stdout_fd

}  // namespace zel::client::process
