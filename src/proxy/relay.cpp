// Both copy directions run on the connection's executor (a strand, or a
// loop run by one thread), so they never touch the sockets at the same time
// and a direction may close the socket the other one is reading (which
// wakes that read with operation_aborted).
#include "proxy/relay.h"
#include "base/error_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/asio_glue.h"
#include "net/socket_options.h"
#include "proxy/relay_pipe.h"
#include "proxy/tcp.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;

using asio::ip::tcp;
using tracelog::Infof;
using tracelog::Warnf;

namespace {

using net::kAsTuple;

// Bytes of the buffer every direction holds for as long as it lives: a
// 64-byte message fits, and an idle connection holds two of them.
constexpr std::size_t kSmallBuffer = 128;

// A burst that brings this much in one read is bulk: the direction moves
// the rest through a pipe (where the platform splices) rather than through
// its buffer. Below it, a message goes through the buffer in one read and
// one write, which costs fewer calls than a pipe's fill and drain.
constexpr std::size_t kSpliceAfter = 16 * 1024;

using Clock = std::chrono::steady_clock;

// Bytes written on, for the device's figures.
void countMoved(const RelayOptions& o, bool remoteToLocal, std::size_t n) {
  std::atomic<std::uint64_t>* to = remoteToLocal ? o.movedDown : o.movedUp;
  if (to && n > 0) to->fetch_add(n, std::memory_order_relaxed);
}

void countRead(const RelayOptions& o) {
  if (o.counters) o.counters->reads.fetch_add(1, std::memory_order_relaxed);
}
// Counted before the write is made and taken back when it moved nothing,
// so that a peer that has the bytes also sees them counted.
void countWrite(const RelayOptions& o) {
  if (o.counters) o.counters->writes.fetch_add(1);
}
void uncountWrite(const RelayOptions& o) {
  if (o.counters) o.counters->writes.fetch_sub(1);
}

// Bytes a direction moves without waiting before it lets the other relays
// of its loop run: one loop thread serves many relays, and a transfer whose
// two peers keep up never waits on its own. A spliced pass moves at most
// this much. bench_relay on 2 cores, medians of 3 runs, a 64-byte round trip
// beside a download on the same loop (p50) against the relay's CPU per GiB:
// 785 us (one run) with yields every 512 KiB; 561 us and 0.45 s every 256 KiB;
// 212 us and 0.75 s every 64 KiB, where the yields' scheduler rounds cost
// more CPU than the splicing.
constexpr std::uint64_t kYieldAfter = 256 * 1024;

// Queues the rest of the caller behind whatever its loop has ready.
asio::awaitable<void> yieldToLoop() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Copy buffers go back to a small store rather than to malloc: a busy
// direction gives its buffer back each time its socket runs dry and takes
// one again a moment later, and a round trip through malloc for 256 KiB can
// mean an mmap and munmap each time. One store per loop (a service of its
// io_context), so that relays on different loops never meet on a lock; the
// lock left is taken only when a burst starts or ends, and is uncontended
// unless several threads run one loop. Not thread_local: MinGW runs a
// thread_local's destructor at thread exit on memory it has already given
// back.
class BufferStore : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // Enough for the directions of one loop that move bulk at once, small
  // enough that an idle server holds little.
  static constexpr std::size_t kKeep = 2;

  explicit BufferStore(asio::execution_context& ctx) : service(ctx) {}

  static BufferStore& of(const asio::any_io_executor& ex) {
    return asio::use_service<BufferStore>(asio::query(ex, asio::execution::context));
  }

  std::unique_ptr<char[]> take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->size == size) {
          std::unique_ptr<char[]> buf = std::move(it->data);
          kept_.erase(it);
          return buf;
        }
      }
    }
    return std::unique_ptr<char[]>(new char[size]);
  }

  void give(std::unique_ptr<char[]> buf, std::size_t size) {
    if (!buf) return;
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeep) kept_.push_back({std::move(buf), size});
  }

 private:
  void shutdown() override {}
  struct Kept {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;
};

// The four addresses of a relay, asked of the kernel once when it starts:
// the error texts name them, and by the time an error is met the peer may
// be gone (a reset socket has no remote address any more).
struct ConnAddrs {
  ConnAddrs(const tcp::socket& sock, const std::optional<net::SocketEnds>& known) {
    if (known) {
      local = known->local;
      remote = known->remote;
      return;
    }
    boost::system::error_code ec;  // an address the socket has not renders as 0.0.0.0:0
    local = sock.local_endpoint(ec);
    remote = sock.remote_endpoint(ec);
  }
  // "127.0.0.1:50001->127.0.0.1:40000"; made only for an error text.
  std::string text() const { return net::endpointText(local) + "->" + net::endpointText(remote); }
  tcp::endpoint local, remote;
};

// What the two directions of one relay share. Touched only on the relay's
// executor.
struct RelayState {
  RelayState(tcp::socket& clientConn, tcp::socket& targetConn, const RelayOptions& options,
             const std::optional<net::SocketEnds>& clientEnds)
      : client(clientConn),
        target(targetConn),
        clientAddrs(clientConn, clientEnds),
        targetAddrs(targetConn, std::nullopt),
        opts(options),
        store(BufferStore::of(clientConn.get_executor())),
        idleTimer(clientConn.get_executor()),
        tasksDone(clientConn.get_executor()) {
    // Reads and writes are tried at once and only waited for when the
    // socket has nothing or is full: even an immediate asynchronous
    // completion costs a trip through the scheduler, which a small message
    // feels.
    boost::system::error_code clientEc, targetEc;
    client.non_blocking(true, clientEc);
    target.non_blocking(true, targetEc);
    nonBlocking = !clientEc && !targetEc;
  }
  tcp::socket& client;
  tcp::socket& target;
  const ConnAddrs clientAddrs;
  const ConnAddrs targetAddrs;
  const RelayOptions& opts;
  BufferStore& store;                         // the relay's loop's
  Clock::time_point lastMove = Clock::now();  // the last byte read or written, either way
  bool halfClosed = false;                    // one direction has passed its end of stream on
  bool waitingOnFarm = false;  // the local-to-remote direction waits for the farm to take bytes
  bool guarding = false;       // the idle guard runs
  bool idleClosed = false;     // closed by the idle bound
  bool nonBlocking = false;  // both sockets' reads and writes return at once when they cannot go on
  int running = 2;           // copy directions not yet ended
  asio::steady_timer idleTimer;
  // Tasks started with spawn() that have not ended; tasksDone is cancelled
  // each time one ends, which wakes the relay waiting for them.
  int tasks = 0;
  asio::steady_timer tasksDone;
  std::exception_ptr failure;  // the first exception a spawned task ended with

  // Runs task on the relay's executor beside the caller. Spawned tasks and a
  // handler instead of an operator group: an idle connection holds every
  // frame of its relay for as long as it lives, and a group costs a frame
  // and a spawn per operand on top of the tasks themselves.
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    ++tasks;
    asio::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
      if (e && !failure) failure = e;
      --tasks;
      tasksDone.cancel();
    });
  }

  const ConnAddrs& addrsOf(const tcp::socket& sock) const {
    return &sock == &client ? clientAddrs : targetAddrs;
  }
  void closeBoth() {
    closeConn(client);
    closeConn(target);
  }
  // broken failed because its peer is gone (reset, or a write into a reset
  // connection): the other peer gets a reset too rather than an end of
  // stream, so that it cannot take a broken relay for a finished one.
  void resetOtherThanBroken(tcp::socket& broken) {
    resetConn(&broken == &client ? target : client);
    closeConn(broken);
  }
};

// The error is our own doing: we closed the socket. Asio itself turns
// Windows' ERROR_NETNAME_DELETED on a socket it cancelled into
// operation_aborted; the platform knows the other codes.
bool closedByUs(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         net::isOwnCloseError(ec);
}

// A read or write that fails because we closed the socket ourselves.
std::string ioErrorText(const RelayState& s, const boost::system::error_code& ec) {
  if (closedByUs(ec)) return s.idleClosed ? "i/o timeout" : kErrClosedConn;
  return ErrorCodeText(ec);
}

// Closes both sockets once no byte has moved either way for
// opts.halfCloseIdle while the relay is half-closed or while it waits for
// the farm to take bytes; the directions still running then end with an
// i/o timeout. A farm that neither reads nor closes holds the local tool's
// end of stream behind the bytes it does not take, so the relay cannot wait
// to see that end first. Started when one of the two begins; returns once
// both directions have ended, or when neither holds any more.
asio::awaitable<void> closeWhenIdle(RelayState& s) {
  s.guarding = true;
  s.idleTimer.expires_at(s.lastMove + s.opts.halfCloseIdle);
  while (s.running > 0) {
    auto [ec] = co_await s.idleTimer.async_wait(kAsTuple);
    if (s.running == 0) break;
    if (ec || s.idleClosed) continue;  // woken early, or nothing left to do
    // Both halves open and the farm took everything: nothing to bound. The
    // next wait for the farm starts a new guard.
    if (!s.halfClosed && !s.waitingOnFarm) break;
    const auto deadline = s.lastMove + s.opts.halfCloseIdle;
    if (Clock::now() < deadline) {
      s.idleTimer.expires_at(deadline);
      continue;
    }
    s.idleClosed = true;
    s.closeBoth();
    s.idleTimer.expires_at(Clock::time_point::max());
  }
  s.guarding = false;
}

// Starts the idle guard unless it runs already.
asio::awaitable<void> guardIdle(RelayState& s) {
  if (s.guarding) co_return;
  s.guarding = true;  // before the task runs, so that a second call starts none
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  s.spawn(ex, closeWhenIdle(s));
}

// The rest of a write that `to` did not take at once (its socket is full):
// waits for it to take more and writes again, piece by piece, so that a slow
// reader still counts as moving bytes for the idle bound. While the farm is
// the slow one, the idle guard runs, so that a farm that takes nothing
// cannot hold the relay. writeMore(done, ec) waits once and writes what
// the socket takes of what is left after done, counting a write that moves
// bytes; want is what is left to go. Gives the bytes written; ec holds the
// failure that stopped it.
template <typename WriteMore>
asio::awaitable<std::size_t> writeRest(RelayState& s, bool remoteToLocal, std::size_t want,
                                       WriteMore& writeMore, boost::system::error_code& ec) {
  if (!remoteToLocal) {
    s.waitingOnFarm = true;
    if (!s.guarding) co_await guardIdle(s);
  }
  std::size_t written = 0;
  while (!ec && written < want) {
    written += co_await writeMore(written, ec);
    s.lastMove = Clock::now();
  }
  if (!remoteToLocal) s.waitingOnFarm = false;
  co_return written;
}

// How a spliced flow ended.
enum class FlowEnd : std::uint8_t {
  kDry,          // the socket has nothing more for now
  kNoPipe,       // no pipe to be had (out of descriptors): nothing was moved
  kEndOfStream,  // every byte before the end was written
  kFailed,       // err (and broken) say why
};

// Moves bytes from -> pipe -> to until from has nothing more for now,
// reaches its end, or fails; adds what it wrote to copied. The pipe comes
// from the loop's pool and goes back to it empty when the flow returns, and
// is filled only when empty, with one pass (at most max bytes, and no more
// than kYieldAfter), so a slow reader holds no more than that. A coroutine
// of its own so that its frame and the pipe are held only while bytes flow,
// never by an idle connection.
asio::awaitable<FlowEnd> spliceFlow(RelayState& s, tcp::socket& from, tcp::socket& to,
                                    std::size_t max, bool remoteToLocal, std::uint64_t& copied,
                                    Error& err, tcp::socket*& broken) {
  const std::size_t pass = std::min<std::size_t>(max, kYieldAfter);
  RelayPipe pipe = RelayPipe::take(pass);
  if (!pipe.valid()) co_return FlowEnd::kNoPipe;
  std::uint64_t sinceWait = 0;  // bytes moved since the loop last ran others
  // What the pipe still holds, once to takes more.
  auto drainMore = [&](std::size_t, boost::system::error_code& ec) -> asio::awaitable<std::size_t> {
    auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kAsTuple);
    ec = wec;
    std::size_t more = 0;
    if (!ec) {
      countWrite(s.opts);
      more = pipe.drain(to.native_handle(), ec);
      if (more == 0) uncountWrite(s.opts);
    }
    if (ec == asio::error::would_block) ec.clear();
    co_return more;
  };
  for (;;) {
    if (sinceWait >= kYieldAfter) {
      co_await yieldToLoop();
      sinceWait = 0;
    }
    boost::system::error_code ec;
    const std::size_t filled = pipe.fill(from.native_handle(), pass, ec);
    if (ec == asio::error::would_block) break;
    if (ec) {
      err = Error(fmt::format("read tcp {}: {}", s.addrsOf(from).text(), ioErrorText(s, ec)));
      if (!closedByUs(ec)) broken = &from;
      co_return FlowEnd::kFailed;
    }
    if (pipe.held() == 0) {
      RelayPipe::give(std::move(pipe));
      co_return FlowEnd::kEndOfStream;
    }
    countRead(s.opts);
    if (s.opts.counters) s.opts.counters->splicedBytes.fetch_add(filled);
    s.lastMove = Clock::now();
    countWrite(s.opts);
    std::size_t written = pipe.drain(to.native_handle(), ec);
    if (written == 0) uncountWrite(s.opts);
    if (ec == asio::error::would_block) ec.clear();
    if (!ec && pipe.held() > 0) {
      written += co_await writeRest(s, remoteToLocal, pipe.held(), drainMore, ec);
      sinceWait = 0;
    } else {
      sinceWait += written;
    }
    copied += written;
    countMoved(s.opts, remoteToLocal, written);
    if (ec) {
      // The bytes still in the pipe go with it: the connection is closed.
      err = Error(fmt::format("write tcp {}: {}", s.addrsOf(to).text(), ioErrorText(s, ec)));
      if (!closedByUs(ec)) broken = &to;
      co_return FlowEnd::kFailed;
    }
  }
  RelayPipe::give(std::move(pipe));
  co_return FlowEnd::kDry;
}

// One direction of a relay: read what has arrived, write all of it, repeat.
// The remote-to-local direction reads targetConn and writes clientConn; the
// other one the reverse. Bytes are read into a small buffer of the
// direction's own; when one read fills it, more is likely waiting: the
// direction takes a large buffer, reads on into it at once (without
// waiting), and writes the message in one piece, then reads on into the
// large buffer until the socket has nothing left and gives it back. So a
// connection that idles, or waits for its peer, holds no large buffer, a
// small message costs one read and one write, and a message of a few KiB
// two reads and one write. A read that brings kSpliceAfter bytes or more
// is bulk: where the platform splices, the rest of the burst goes through a
// pipe (spliceFlow) instead; without a pipe it stays in the buffer. An end
// of stream is passed on by shutting down the sending side of the socket
// this direction writes to, and the other direction goes on. An error
// closes both sockets, which ends the other direction too; when the error
// says a peer is gone (a reset, a timed-out keepalive), the other peer is
// reset rather than given an end of stream.
asio::awaitable<void> copyOneWay(RelayState& s, bool remoteToLocal) {
  tcp::socket& from = remoteToLocal ? s.target : s.client;
  tcp::socket& to = remoteToLocal ? s.client : s.target;
  const std::size_t bufferSize = std::max<std::size_t>(1, s.opts.bufferSize);
  const bool canSplice = s.opts.splice && RelayPipe::supported() && s.nonBlocking;
  std::array<char, kSmallBuffer> small;
  std::unique_ptr<char[]> buf;  // the large buffer, while bytes flow
  bool splice = false;          // or splice them through a pipe, next
  std::uint64_t copied = 0;
  std::uint64_t sinceWait = 0;    // bytes moved since the loop last ran others
  bool eof = false;               // the read side reported the end of the stream
  Error err;                      // otherwise: the read or write error
  tcp::socket* broken = nullptr;  // the socket whose peer the error came from; null: ours
  for (;;) {
    boost::system::error_code rec;
    // The read-on's end or error, met after the bytes before it: passed on
    // once they are written.
    boost::system::error_code after;
    bool dry = false;  // the socket had nothing more after these bytes
    std::size_t n = 0;
    const char* data = nullptr;
    if (splice) {
      splice = false;
      const FlowEnd end =
          co_await spliceFlow(s, from, to, bufferSize, remoteToLocal, copied, err, broken);
      if (end == FlowEnd::kDry) continue;
      if (end == FlowEnd::kNoPipe) {
        buf = s.store.take(bufferSize);  // the burst goes on through the buffer
        continue;
      }
      eof = end == FlowEnd::kEndOfStream;
      break;
    }
    if (buf) {
      if (sinceWait >= kYieldAfter) {
        co_await yieldToLoop();
        sinceWait = 0;
      }
      n = from.read_some(asio::buffer(buf.get(), bufferSize), rec);
      if (rec == asio::error::would_block) {
        // Dry: give the buffer back and wait for the next bytes without it.
        s.store.give(std::move(buf), bufferSize);
        continue;
      }
      data = buf.get();
    } else {
      // Tried at once, so this waits only when nothing has arrived (and
      // then costs no more system calls than the read itself).
      std::tie(rec, n) = co_await from.async_read_some(asio::buffer(small), kAsTuple);
      sinceWait = 0;
      data = small.data();
      // A full small buffer: read on into the large one without waiting
      // (which needs a non-blocking socket), so that the message leaves in
      // one write.
      if (!rec && n == small.size() && bufferSize > small.size() && s.nonBlocking) {
        buf = s.store.take(bufferSize);
        std::copy_n(small.data(), n, buf.get());
        data = buf.get();
        const std::size_t more = from.read_some(asio::buffer(buf.get() + n, bufferSize - n), after);
        n += more;
        if (more > 0) countRead(s.opts);
        if (after == asio::error::would_block) {
          after.clear();
          dry = true;
        }
      }
    }
    if (rec == asio::error::eof) {
      eof = true;
      break;
    }
    if (rec) {
      err = Error(fmt::format("read tcp {}: {}", s.addrsOf(from).text(), ioErrorText(s, rec)));
      if (!closedByUs(rec)) broken = &from;
      break;
    }
    if (n > 0) countRead(s.opts);
    s.lastMove = Clock::now();
    boost::system::error_code wec;
    std::size_t written = 0;
    if (s.nonBlocking && n > 0) {
      countWrite(s.opts);
      written = to.write_some(asio::buffer(data, n), wec);
      if (wec == asio::error::would_block) wec.clear();
      if (written == 0) uncountWrite(s.opts);
    }
    if (!wec && written < n) {
      const char* const rest = data + written;
      const std::size_t restLen = n - written;
      auto writeMore = [&](std::size_t done,
                           boost::system::error_code& ec) -> asio::awaitable<std::size_t> {
        countWrite(s.opts);
        auto [aec, more] =
            co_await to.async_write_some(asio::buffer(rest + done, restLen - done), kAsTuple);
        ec = aec;
        if (more == 0) uncountWrite(s.opts);
        co_return more;
      };
      written += co_await writeRest(s, remoteToLocal, restLen, writeMore, wec);
      sinceWait = 0;
    } else {
      sinceWait += written;
    }
    copied += written;
    countMoved(s.opts, remoteToLocal, written);
    if (wec) {
      err = Error(fmt::format("write tcp {}: {}", s.addrsOf(to).text(), ioErrorText(s, wec)));
      if (!closedByUs(wec)) broken = &to;
      break;
    }
    if (after == asio::error::eof) {
      eof = true;
      break;
    }
    if (after) {
      err = Error(fmt::format("read tcp {}: {}", s.addrsOf(from).text(), ioErrorText(s, after)));
      if (!closedByUs(after)) broken = &from;
      break;
    }
    if (buf && dry) {
      s.store.give(std::move(buf), bufferSize);
    } else if (buf && canSplice && n >= kSpliceAfter) {
      s.store.give(std::move(buf), bufferSize);
      splice = true;
    }
  }
  s.store.give(std::move(buf), bufferSize);

  const char* fromName = remoteToLocal ? "targetConn" : "clientConn";
  const char* toName = remoteToLocal ? "clientConn" : "targetConn";
  if (eof) {
    Warnf("copy conn from {} to {}, {} conn send EOF, already copy {} bytes", fromName, toName,
          fromName, copied);
    Infof("copy from {} to {} stopped, shut down {} for writing", fromName, toName, toName);
    boost::system::error_code ignored;  // a peer that is gone fails the other direction anyway
    to.shutdown(tcp::socket::shutdown_send, ignored);
    // Only a half-closed relay, or one that waits for the farm, needs the
    // guard, so only they pay for one.
    s.halfClosed = true;
    if (!s.guarding) co_await guardIdle(s);
  } else {
    Warnf("copy conn from {} to {} err {}", fromName, toName, err);
    Infof("copy from {} to {} stopped, close clientConn and targetConn", fromName, toName);
    if (broken) {
      s.resetOtherThanBroken(*broken);
    } else {
      s.closeBoth();
    }
  }
  // The last direction to end sends the idle guard home.
  if (--s.running == 0) s.idleTimer.cancel();
}

}  // namespace

asio::awaitable<void> copyConnection(tcp::socket& clientConn, tcp::socket& targetConn,
                                     RelayOptions options,
                                     std::optional<net::SocketEnds> clientEnds) {
  RelayState state(clientConn, targetConn, options, clientEnds);
  // Remote to local beside this one, local to remote in this frame; then
  // wait for every task the relay started (the idle guard too). Values
  // made in statements of their own: g++ 12 destroys temporaries of a full
  // expression that contains co_await twice.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  state.spawn(ex, copyOneWay(state, true));
  co_await copyOneWay(state, false);
  while (state.tasks > 0) {
    state.tasksDone.expires_at(Clock::time_point::max());
    co_await state.tasksDone.async_wait(kAsTuple);
  }
  if (state.failure) std::rethrow_exception(state.failure);
}

}  // namespace zel::proxy
