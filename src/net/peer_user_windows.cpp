// The user at the far end of a loopback connection on Windows: the TCP
// table names the process that owns the peer's endpoint, and that process's
// token names its user, which is compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/text_windows.h"
#include "net/peer_user.h"

namespace zel::net {

namespace {

Error winError(const char* what, DWORD code) {
  return Error(what, Error(win::ErrorText(code)));
}

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The user of a process token, as its TOKEN_USER bytes.
Result<std::vector<char>> tokenUser(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.h)) {
    return winError("open process token", GetLastError());
  }
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size ? size : sizeof(TOKEN_USER));
  if (!GetTokenInformation(token.h, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return winError("read token user", GetLastError());
  }
  return buf;
}

PSID sidOf(std::vector<char>& tokenUserBytes) {
  return reinterpret_cast<TOKEN_USER*>(tokenUserBytes.data())->User.Sid;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown SID";
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

// The process that owns the IPv4 endpoint addr:port connected to
// remoteAddr:remotePort (host byte order).
Result<DWORD> owningProcess(const TcpPair& c) {
  std::vector<char> buf;
  ULONG size = 16 * 1024;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls: ask again with the new size.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return winError("read the TCP table", rc);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The peer's row: its local end is the client's address and port, its
    // remote end ours. The table keeps addresses and ports in network order.
    if (ntohl(row.dwLocalAddr) == c.peerAddr &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == c.peerPort &&
        ntohl(row.dwRemoteAddr) == c.localAddr &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == c.localPort) {
      if (row.dwState != MIB_TCP_STATE_ESTAB && row.dwState != MIB_TCP_STATE_FIN_WAIT1 &&
          row.dwState != MIB_TCP_STATE_FIN_WAIT2) {
        return Error(fmt::format("the peer's socket is closing (state {})", row.dwState));
      }
      // Process 0 owns no socket. Wine reports it for a socket until the
      // owning process has sent or received on it (only then does that
      // process hold the descriptor Wine looks the owner up by).
      if (row.dwOwningPid == 0) return Error("the system names no process for the peer's socket");
      return row.dwOwningPid;
    }
  }
  return Error("the peer's socket is gone");
}

}  // namespace

struct PeerUsers::Impl {
  Impl() {
    Result<std::vector<char>> own = tokenUser(GetCurrentProcess());
    if (own.ok()) {
      ownUser = std::move(*own);
    } else {
      ownError = own.error();
    }
  }

  Result<PeerUser> lookup(const TcpPair& c) {
    std::lock_guard lock(mu);
    if (ownUser.empty()) return Error("read this process's user", ownError);
    Result<DWORD> pid = owningProcess(c);
    if (!pid.ok()) return pid.error();
    if (*pid == GetCurrentProcessId()) return PeerUser{sidText(sidOf(ownUser)), true};
    Handle process;
    process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (!process.h) return winError(fmt::format("open process {}", *pid).c_str(), GetLastError());
    Result<std::vector<char>> user = tokenUser(process.h);
    if (!user.ok()) return Error(fmt::format("process {}", *pid), user.error());
    const bool same = EqualSid(sidOf(*user), sidOf(ownUser)) != FALSE;
    return PeerUser{sidText(sidOf(*user)), same};
  }

  std::mutex mu;
  std::vector<char> ownUser;  // TOKEN_USER of this process
  Error ownError;
};

PeerUsers::PeerUsers() : impl_(std::make_unique<Impl>()) {}

PeerUsers::~PeerUsers() = default;

Result<PeerUser> PeerUsers::Lookup(const TcpPair& conn) {
  return impl_->lookup(conn);
}

}  // namespace zel::net
