/*
 * Runs and inspects processes through the Win32 API: CreateProcessW starts a child, reader threads
 * collect its output, and system tables and snapshots tell about ports and other processes. The
 * two readers of a Process append to shared buffers under a mutex and signal a condition variable,
 * on which readLine and finish wait with a bound. The process handle stays open until finish or
 * kill closes it, and pid is reset along with it. Since readers may outlive their Process, the
 * destructor lets go of the shared state instead of destroying it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text_windows.h"
#include "client/process/windows_util.h"
#include "support/process.h"

namespace zel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Paths compare without regard to case or the kind of slash, and without a
// trailing one.
std::wstring samePathKey(std::wstring p) {
  // "c:/Work/" and "C:\work" both become "C:\WORK". The limit of 3 characters keeps the slash of a
  // drive's root, as "C:" without it means something else.
  std::replace(p.begin(), p.end(), L'/', L'\\');
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return upper(p);
}

// Drops a "\r" just where "\n" follows: "a\r\nb" becomes "a\nb", while a lone "\r" stays.
std::string crlfToLf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Winsock must be started before the first socket call. The static makes it happen once per
// process, also when several threads arrive together; the functions here that create sockets call
// this first.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The working folder of another process, from its process parameters.
std::wstring currentFolderOf(HANDLE process) {
  // Follows pointers that are valid in the other process alone, so each step copies memory with
  // ReadProcessMemory: first the address of the parameters, then the string's descriptor, then its
  // characters. A failure at any step gives an empty string.
  PROCESS_BASIC_INFORMATION info{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, nullptr) !=
      0) {
    return {};
  }
  auto read = [&](const void* at, void* into, SIZE_T size) {
    SIZE_T got = 0;
    // A short read counts as failed, so no half-filled pointer is followed.
    return ReadProcessMemory(process, at, into, size, &got) && got == size;
  };
  // 64-bit layouts: PEB.ProcessParameters at 0x20, and the parameters'
  // CurrentDirectory.DosPath at 0x38.
  const char* params = nullptr;
  if (!read(reinterpret_cast<const char*>(info.PebBaseAddress) + 0x20, &params, sizeof params)) {
    return {};
  }
  UNICODE_STRING dos{};
  if (!read(params + 0x38, &dos, sizeof dos) || dos.Buffer == nullptr) return {};
  // Length counts bytes and the text need not end with a null: a Length of 14 makes 7 characters.
  std::wstring path(dos.Length / sizeof(wchar_t), L'\0');
  if (!read(dos.Buffer, path.data(), dos.Length)) return {};
  return path;
}

std::vector<MIB_TCPROW_OWNER_PID> listeners() {
  std::vector<MIB_TCPROW_OWNER_PID> out;
  ULONG size = 0;
  // The first call just asks for the size. The extra 4096 bytes leave room for listeners that
  // appear before the second call; if that is still too little, the result is empty.
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<char> buf(size + 4096);
  size = static_cast<ULONG>(buf.size());
  if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      NO_ERROR) {
    return out;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) out.push_back(table->table[i]);
  return out;
}

bool isLoopbackListener(const MIB_TCPROW_OWNER_PID& row, int port) {
  return row.dwState == MIB_TCP_STATE_LISTEN &&
         ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
         (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY));
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a row of null-terminated strings closed by an empty one, so stepping over an
  // entry takes its length plus 1.
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    out.push_back(win::Narrow(entry));
    e += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// Anonymous pipes have no waitable reads: one thread per stream reads until
// the end and hands the bytes over under the lock.
struct Process::Impl {
  HANDLE process = nullptr;
  Pid pid = -1;
  HANDLE in = nullptr;
  std::string spawnError;
  Clock::time_point start;

  // mu guards the buffers and the two ended flags, which the readers write and the Process methods
  // read; cv is signalled after every change to them.
  std::mutex mu;
  std::condition_variable cv;
  std::string outBuf, errBuf;
  bool outEnded = false, errEnded = false;
  std::thread outReader, errReader;

  void readAll(HANDLE h, bool isOut) {
    char buf[4096];
    DWORD got = 0;
    // ReadFile blocks until data comes and fails once the last writing end is closed, which is the
    // usual way out of the loop.
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mu);
      (isOut ? outBuf : errBuf).append(buf, got);
      cv.notify_all();
    }
    CloseHandle(h);
    // The flag is set under the lock, so a waiter cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard lock(mu);
    (isOut ? outEnded : errEnded) = true;
    cv.notify_all();
  }
};

// Creates the pipes, starts the child with its three standard handles, closes our copies of them
// and starts the readers. A failed start is not thrown: pid() stays -1 and spawnError() holds the
// system's text.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, bool stdinPipe)
    : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  // Handles made with these attributes can be inherited, which the handle list below requires of
  // its entries.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr, inR = nullptr;
  CreatePipe(&outR, &outW, &inherit, 0);
  CreatePipe(&errR, &errW, &inherit, 0);
  if (stdinPipe) {
    CreatePipe(&inR, &p.in, &inherit, 0);
  } else {
    inR = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      OPEN_EXISTING, 0, nullptr);
  }
  // Our ends stay here.
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  // A child holding the writing end of its own input would never see that input end.
  if (p.in) SetHandleInformation(p.in, HANDLE_FLAG_INHERIT, 0);

  // Exactly the three standard handles go to the child.
  HANDLE list[3] = {inR, outW, errW};
  // Called first without a list to learn the size it needs, then again to set up the list in
  // storage. The attribute keeps a pointer to the array of handles, so that array must live until
  // the list is deleted.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  // The size of the extended structure, to go with EXTENDED_STARTUPINFO_PRESENT; without both the
  // handle list would not be used.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = errW;
  si.lpAttributeList = attrs;

  // CreateProcessW may write into the command line, so it gets the string's own buffer rather than
  // a constant.
  std::wstring line = zel::client::process::win::CommandLine(
      argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::wstring block = zel::client::process::win::EnvironmentBlock(env);
  const std::wstring app = win::Widen(argv[0]);
  const std::wstring dir = win::Widen(cwd);
  PROCESS_INFORMATION pi{};
  p.start = Clock::now();
  if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, block.data(),
                     dir.c_str(), &si.StartupInfo, &pi)) {
    // The thread handle is not needed. The process handle is kept for waiting and killing, and
    // while it is open the system does not reuse the pid.
    CloseHandle(pi.hThread);
    p.process = pi.hProcess;
    p.pid = static_cast<Pid>(pi.dwProcessId);
  } else {
    p.spawnError = win::ErrorText(GetLastError());
  }
  DeleteProcThreadAttributeList(attrs);
  // Our copies of the child's ends must go, or the readers would wait for ever on pipes we hold
  // open ourselves. After a failed start this closes the last writing ends, and both readers
  // finish at once.
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  // The threads refer to the Impl on the heap, not to the Process, so the reference stays valid
  // after the Process is gone.
  p.outReader = std::thread([&p, outR] { p.readAll(outR, true); });
  p.errReader = std::thread([&p, errR] { p.readAll(errR, false); });
}

// kill and closeStdin still use impl_, so they come before the release, which leaves it null.
Process::~Process() {
  kill();
  closeStdin();
  Impl& p = *impl_;
  // Readers end once every holder of the pipes' writing ends is gone; a
  // detached grandchild may hold them longer, so they are let go of.
  if (p.outReader.joinable()) p.outReader.detach();
  if (p.errReader.joinable()) p.errReader.detach();
  // The detached readers still use the state: keep it for the process's life.
  impl_.release();
}

Pid Process::pid() const {
  return impl_->pid;
}

const std::string& Process::spawnError() const {
  return impl_->spawnError;
}

std::string Process::readLine(milliseconds bound) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  // Waiting gives up the lock, so the reader can append meanwhile. The end of the stream also
  // wakes the wait, as no further line can come.
  const bool got = p.cv.wait_for(
      lock, bound, [&] { return p.outBuf.find('\n') != std::string::npos || p.outEnded; });
  const auto nl = p.outBuf.find('\n');
  // An unfinished last line stays in the buffer for finish. A timeout, the end of the stream and
  // an empty line all give "".
  if (!got || nl == std::string::npos) return "";
  std::string line = p.outBuf.substr(0, nl);
  p.outBuf.erase(0, nl + 1);
  // "ready\r\n" was cut at the "\n" and still carries its "\r", which goes here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool Process::writeStdin(const std::string& text) {
  // Repeats until everything is taken, as a write may accept a part. Empty text gives true even
  // without a pipe, because the loop does not run.
  for (std::size_t done = 0; done < text.size();) {
    DWORD n = 0;
    if (!impl_->in ||
        !WriteFile(impl_->in, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                   nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// Ends the child's input. finish leaves this pipe open, so a child that reads to the end of its
// input needs this call first.
void Process::closeStdin() {
  if (impl_->in) CloseHandle(impl_->in);
  impl_->in = nullptr;
}

Outcome Process::finish(milliseconds bound) {
  Impl& p = *impl_;
  Outcome o;
  const auto deadline = Clock::now() + bound;
  {
    std::unique_lock lock(p.mu);
    // Waits for both streams before the exit, under one deadline: time spent here is taken from
    // the wait for the process.
    p.cv.wait_until(lock, deadline, [&] { return p.outEnded && p.errEnded; });
    o.outputEnded = p.outEnded && p.errEnded;
  }
  if (p.process) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Cut off at 0, because a negative number cast to DWORD becomes a wait of weeks and -1 means
    // no limit at all. With 0 the call still tells whether the process has ended.
    if (WaitForSingleObject(p.process, static_cast<DWORD>(std::max<long long>(left, 0))) ==
        WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(p.process, &code);
      o.exited = true;
      o.status = static_cast<int>(code);
      CloseHandle(p.process);
      p.process = nullptr;
      // With handle and pid reset, the kill below and the one in the destructor do nothing.
      p.pid = -1;
    }
  }
  // Counted from just before the start of the process, not from the call of finish.
  o.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - p.start);
  kill();
  // The lock is still needed: a grandchild holding a pipe keeps its reader running, and that may
  // append at this moment.
  std::lock_guard lock(p.mu);
  // Line ends are converted on the whole text, since "\r\n" may be split between two reads.
  o.out = crlfToLf(p.outBuf);
  o.err = crlfToLf(p.errBuf);
  return o;
}

void Process::kill() {
  Impl& p = *impl_;
  if (!p.process) return;
  // TerminateProcess returns before the process is gone, so the wait of up to 10 seconds lets it
  // release its files and ports first.
  TerminateProcess(p.process, 1);
  WaitForSingleObject(p.process, 10000);
  CloseHandle(p.process);
  p.process = nullptr;
  p.pid = -1;
}

Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd, milliseconds bound) {
  Process p(argv, env, cwd);
  // Nothing ran, so the caller gets exited false, status -1 and the reason in err.
  if (p.pid() <= 0) {
    Outcome o;
    o.err = "spawn failed: " + p.spawnError();
    return o;
  }
  return p.finish(bound);
}

int SystemFreePort() {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks one and getsockname reads it back. After
  // closesocket another process may take it before the caller does.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

bool PortBindable(int port) {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  // As the product binds: no other socket may share the port.
  BOOL exclusive = TRUE;
  // Has to be set before bind to have an effect on it.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return ok;
}

std::vector<Pid> ListenerPids(int port) {
  std::vector<Pid> pids;
  for (const auto& row : listeners()) {
    if (isLoopbackListener(row, port)) pids.push_back(static_cast<Pid>(row.dwOwningPid));
  }
  return pids;
}

bool Listening(int port) {
  return !ListenerPids(port).empty();
}

std::vector<Pid> ProcessesIn(const std::string& dir, const std::string& exe) {
  std::vector<Pid> pids;
  std::error_code ec;
  const std::wstring wantExe =
      samePathKey(fs::weakly_canonical(fs::path(win::Widen(exe)), ec).wstring());
  const std::wstring wantDir =
      samePathKey(fs::weakly_canonical(fs::path(win::Widen(dir)), ec).wstring());
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    // The calling process is left out, even if its program and folder match.
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE h =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                    FALSE, entry.th32ProcessID);
    // Processes we may not open, system ones among them, are passed over.
    if (!h) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD n = static_cast<DWORD>(std::size(image));
    // The name is compared first, so the memory of a process is read just when its program
    // matches. samePathKey also evens out the trailing slash that a working folder usually
    // carries.
    if (QueryFullProcessImageNameW(h, 0, image, &n) &&
        samePathKey(std::wstring(image, n)) == wantExe &&
        samePathKey(currentFolderOf(h)) == wantDir) {
      pids.push_back(static_cast<Pid>(entry.th32ProcessID));
    }
    CloseHandle(h);
  }
  CloseHandle(snap);
  return pids;
}

Pid CurrentPid() {
  return static_cast<Pid>(GetCurrentProcessId());
}

void KillProcess(Pid pid) {
  // Terminating and waiting need separate rights, so both are asked for. A process that is gone or
  // cannot be opened is left at that.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
}

bool WaitProcessEnd(Pid pid, milliseconds bound) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // no such process any more
  // A process handle becomes signalled when the process ends, so no polling is needed; a bound of
  // 0 looks once.
  const bool done = WaitForSingleObject(h, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return done;
}

namespace {

// A handle that may read another process's counters; closed on scope exit.
struct QueryHandle {
  explicit QueryHandle(Pid pid)
      : h(OpenProcess(
            PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
            static_cast<DWORD>(pid))) {}
  ~QueryHandle() {
    if (h) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  QueryHandle(const QueryHandle&) = delete;
  QueryHandle& operator=(const QueryHandle&) = delete;
  HANDLE h;
};

}  // namespace

int OpenHandles(Pid pid, std::string* whyNot) {
  QueryHandle p(pid);
  DWORD count = 0;
  // Without a handle the second call is skipped, and the error text is that of OpenProcess.
  if (!p.h || !GetProcessHandleCount(p.h, &count)) {
    *whyNot = "GetProcessHandleCount: " + win::ErrorText(GetLastError());
    return -1;
  }
  // A running process holds some handles at least; Wine answers 0 for
  // every process, its own included.
  if (count == 0) {
    *whyNot = "the system counts no handles for the process (as Wine does for every process)";
    return -1;
  }
  return static_cast<int>(count);
}

int TcpConnections(Pid pid, std::string* whyNot) {
  const DWORD owner = static_cast<DWORD>(pid);
  int n = 0;
  // IPv4 and IPv6 connections are in separate tables, so the count is the sum over both. The table
  // class asked for leaves listeners out.
  for (const ULONG family : {AF_INET, AF_INET6}) {
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    // Connections may open between the two calls.
    std::vector<char> buf(size + 64 * 1024);
    size = static_cast<ULONG>(buf.size());
    const DWORD rc =
        GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc != NO_ERROR) {
      *whyNot = "GetExtendedTcpTable: " + win::ErrorText(rc);
      return -1;
    }
    // Both tables start with the number of rows; their rows differ.
    if (family == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      // The comparison adds 1 for each row that belongs to the process and 0 for the others.
      for (DWORD i = 0; i < t->dwNumEntries; ++i) n += t->table[i].dwOwningPid == owner;
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) n += t->table[i].dwOwningPid == owner;
    }
  }
  return n;
}

long ResidentKiB(Pid pid, std::string* whyNot) {
  QueryHandle p(pid);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!p.h || !GetProcessMemoryInfo(p.h, &counters, sizeof counters)) {
    *whyNot = "GetProcessMemoryInfo: " + win::ErrorText(GetLastError());
    return -1;
  }
  // The working set comes in bytes: 5242880 become 5120 KiB.
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

// A copy of the fake tool program, which finds what to do in "<name>.fake"
// beside itself: the exit status, then the file it appends its calls to.
bool WriteFakeTool(const std::string& bin, const std::string& name, const std::string& callsFile,
                   int status) {
  // Without FAKE_TOOL_BIN there is no program to copy, and nothing is written.
  const char* program = std::getenv("FAKE_TOOL_BIN");
  if (program == nullptr) return false;
  // Every fake tool is the same program: a second write changes only its
  // .fake file (MinGW's copy_file refuses to overwrite an existing file).
  const fs::path exe(win::Widen(bin + "/" + name + ".exe"));
  std::error_code ec;
  if (!fs::exists(exe, ec)) fs::copy_file(fs::path(win::Widen(program)), exe, ec);
  if (ec) return false;
  std::ofstream f(fs::path(win::Widen(bin + "/" + name + ".fake")), std::ios::trunc);
  f << status << "\n" << callsFile << "\n";
  return f.good();
}

bool CanActAsOtherUser(std::string* whyNot) {
  *whyNot = "playing another user on Windows needs a second account and its password";
  return false;
}

std::optional<std::string> ExchangeAsOtherUser(int /*port*/, const std::string& /*request*/,
                                               std::string* whyNot, milliseconds /*readBound*/,
                                               milliseconds /*bound*/) {
  // Called for its text alone: it fills in *whyNot, so both functions give the same reason.
  CanActAsOtherUser(whyNot);
  return std::nullopt;
}

}  // namespace zel::testing
