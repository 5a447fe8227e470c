// The user at the far end of a loopback connection on Windows: the TCP
// table names the process that owns the peer's endpoint, and that process's
// token names its user, which is compared with ours (peer_table.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/process_user_windows.h"
#include "base/text_windows.h"
#include "net/peer_table.h"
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

Result<std::string> userOfProcess(std::uint32_t pid) {
  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process.h) return winError("open it", GetLastError());
  return win::ProcessUserSid(process.h);
}

static_assert(kTcpStateEstablished == MIB_TCP_STATE_ESTAB);
static_assert(kTcpStateFinWait1 == MIB_TCP_STATE_FIN_WAIT1);
static_assert(kTcpStateFinWait2 == MIB_TCP_STATE_FIN_WAIT2);

// The IPv4 rows of the TCP table with their owning processes.
Result<std::vector<TcpRow>> tcpTable() {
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
  std::vector<TcpRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The table keeps addresses and ports in network order.
    rows.push_back({ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort)),
                    ntohl(row.dwRemoteAddr), ntohs(static_cast<u_short>(row.dwRemotePort)),
                    row.dwState, row.dwOwningPid});
  }
  return rows;
}

}  // namespace

struct PeerUsers::Impl {
  Impl() {
    Result<std::string> sid = win::ProcessUserSid(GetCurrentProcess());
    if (sid.ok()) {
      ownSid = std::move(*sid);
    } else {
      ownError = sid.error();
    }
  }

  Result<PeerUser> lookup(const TcpPair& c) {
    std::lock_guard lock(mu);
    if (ownSid.empty()) return Error("read this process's user", ownError);
    Result<std::vector<TcpRow>> rows = tcpTable();
    if (!rows.ok()) return rows.error();
    return PeerFromTable(c, *rows, GetCurrentProcessId(), ownSid, userOfProcess);
  }

  std::mutex mu;
  std::string ownSid;  // this process's user
  Error ownError;
};

PeerUsers::PeerUsers() : impl_(std::make_unique<Impl>()) {}

PeerUsers::~PeerUsers() = default;

Result<PeerUser> PeerUsers::Lookup(const TcpPair& conn) {
  return impl_->lookup(conn);
}

}  // namespace zel::net
