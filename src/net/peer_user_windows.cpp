// The user at the far end of a loopback connection on Windows: the TCP
// table names the process that owns the peer's endpoint, and that process's
// token names its user, which is compared with ours (peer_table.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/process_user_windows.h"
#include "base/text_windows.h"
#include "net/asio_glue.h"
#include "net/peer_table.h"
#include "net/peer_user.h"

namespace zel::net {

namespace asio = boost::asio;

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

// The table is read on a worker thread of the service's own: a read of the
// whole table (and a process's token) takes long enough on a busy machine
// (tens of ms under Wine, more under load) that the loop must not wait
// for it. One read
// answers every look-up queued before it began, so a burst of accepts
// costs a read or two, not one each. The loop waits, bounded, for the
// worker's answer; a look-up past its bound is refused and its answer, when
// it comes, dropped. At most kMaxQueued look-ups wait for a read.
struct PeerUsers::Impl {
  Impl() {
    Result<std::string> sid = win::ProcessUserSid(GetCurrentProcess());
    if (sid.ok()) {
      ownSid = std::move(*sid);
    } else {
      ownError = sid.error();
    }
  }

  // A look-up's answer, handed from the worker to the waiting loop.
  struct Job {
    explicit Job(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // cancelled when the answer is in
    std::optional<Result<PeerUser>> user;
  };
  struct Waiting {
    TcpPair conn;
    asio::any_io_executor ex;  // where the look-up waits
    std::shared_ptr<Job> job;
  };

  // On the worker: reads the table for what is queued, until nothing is.
  void answerQueued() {
    for (;;) {
      std::vector<Waiting> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(queued);
        if (batch.empty()) {
          reading = false;
          return;
        }
      }
      const Result<std::vector<TcpRow>> rows = tcpTable();
      for (Waiting& w : batch) {
        Result<PeerUser> user =
            rows.ok() ? PeerFromTable(w.conn, *rows, GetCurrentProcessId(), ownSid, userOfProcess)
                      : Result<PeerUser>(rows.error());
        asio::post(w.ex, [job = std::move(w.job), user = std::move(user)]() mutable {
          job->user = std::move(user);
          job->wake.cancel();
        });
      }
    }
  }

  static constexpr std::size_t kMaxQueued = 64;
  // Generous: the loop does not wait meanwhile, only this connection does,
  // and a read has taken over a second under Wine beside other tests.
  static constexpr std::chrono::seconds kAnswerBound{5};

  std::string ownSid;  // this process's user
  Error ownError;
  std::mutex mu;  // the queue only, never held across a read
  std::vector<Waiting> queued;
  bool reading = false;         // the worker has answerQueued to run
  asio::thread_pool worker{1};  // last: joined before the members it uses go
};

PeerUsers::PeerUsers(asio::io_context& loop)
    : asio::execution_context::service(loop), impl_(std::make_shared<Impl>()) {}

PeerUsers::~PeerUsers() {
  impl_->worker.join();
}

// The worker hands its answers to the loop's executor: it must end before
// the loop's handlers go.
void PeerUsers::shutdown() {
  impl_->worker.stop();
  impl_->worker.join();
}

asio::awaitable<Result<PeerUser>> PeerUsers::Lookup(TcpPair conn) {
  const std::shared_ptr<Impl> self = impl_;
  if (self->ownSid.empty()) co_return Error("read this process's user", self->ownError);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<Impl::Job>(ex);
  job->wake.expires_after(Impl::kAnswerBound);
  {
    std::lock_guard lock(self->mu);
    if (self->queued.size() >= Impl::kMaxQueued) {
      co_return Error("read the TCP table", Error("too many look-ups waiting"));
    }
    self->queued.push_back({conn, ex, job});
    if (!self->reading) {
      self->reading = true;
      // Not self: a read still queued when the worker stops would hold the
      // pool that holds it. The worker is joined before the rest goes.
      asio::post(self->worker, [me = self.get()] { me->answerQueued(); });
    }
  }
  co_await job->wake.async_wait(kAsTuple);
  if (job->user) co_return std::move(*job->user);
  co_return Error("read the TCP table",
                  Error(fmt::format("no answer within {} s", Impl::kAnswerBound.count())));
}

}  // namespace zel::net
