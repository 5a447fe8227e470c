/*
 * Relays TCP connections from loopback listeners to one local port, with a listener for each
 * token. The constructor opens the listeners and starts a single thread, which runs one epoll
 * loop. On accept, that thread dials the target, completes the token handshake with blocking
 * sockets, then switches both sockets to non-blocking and registers them. From then on bytes move
 * through a pipe per direction with splice, so they are not copied through user buffers.
 * Connection state belongs to the loop thread alone; stop() reaches it through an eventfd and
 * joins it before closing the shared descriptors.
 */
#include "splice_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace {

constexpr int kHandshakeBoundMs = 10'000;
// Bytes asked of one splice call: a pipe holds 64 KiB by default.
constexpr std::size_t kSpliceChunk = 64 * 1024;

// One direction: from -> pipe -> to.
struct Way {
  int from = -1, to = -1;
  int pipeRead = -1, pipeWrite = -1;
  // Bytes read from the source but not yet delivered; kept across calls to pump, so a blocked
  // write resumes where it stopped.
  std::size_t inPipe = 0;
  bool eof = false;   // from has ended
  bool done = false;  // the end was passed on
};

// What an epoll event's pointer refers to: a listener or a connection. Both sockets of a
// connection carry the same pointer. Descriptors start at -1 so closeConn can run on a half-built
// connection.
struct Source {
  bool listener = false;
  std::size_t token = 0;  // a listener's token
  int fd = -1;            // a listener's socket
  // A connection's two sockets and directions.
  int client = -1, target = -1;
  Way ways[2];
  bool dead = false;
};

// The bound applies to each wait, not to the whole handshake. An error or hang-up also counts as
// ready, and the send or recv that follows then reports it.
bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kHandshakeBoundMs) > 0;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    if (!waitFd(fd, POLLOUT)) return false;
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    if (!waitFd(fd, POLLIN)) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The farm's token handshake: a 16-byte big-endian frame head and the
// request body; the reply's head and body are read and nothing past them.
bool handshake(int fd, const std::string& token) {
  std::string body;
  body += '\x0a';
  // With a 5-byte token the body is 2 + 5 + 7 = 14 bytes, so frame[7] is 14, frame[4] to frame[6]
  // are 0, and 30 bytes are sent.
  body += static_cast<char>(token.size());
  body += token;
  body += std::string("\x12\x03zel\x18\x01", 7);
  std::string frame(16, '\0');
  const auto len = static_cast<std::uint32_t>(body.size());
  frame[4] = static_cast<char>(len >> 24);
  frame[5] = static_cast<char>(len >> 16);
  frame[6] = static_cast<char>(len >> 8);
  frame[7] = static_cast<char>(len);
  frame += body;
  if (!sendAll(fd, frame.data(), frame.size())) return false;
  unsigned char head[16];
  if (!recvAll(fd, reinterpret_cast<char*>(head), sizeof head)) return false;
  const std::uint32_t cmd = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  const std::uint32_t bodyLen = (head[4] << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
  // The length limit matches the reply buffer below, so it must be checked before the body is
  // read. A length of 0 passes, and recvAll returns true at once.
  if (cmd != 200 || bodyLen > 100) return false;
  char reply[100];
  return recvAll(fd, reply, bodyLen);
}

// Returns a connected blocking socket that the caller must close, or -1.
int dialFarm(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void closeConn(Source& c) {
  for (Way& w : c.ways) {
    if (w.pipeRead >= 0) ::close(w.pipeRead);
    if (w.pipeWrite >= 0) ::close(w.pipeWrite);
  }
  if (c.client >= 0) ::close(c.client);
  if (c.target >= 0) ::close(c.target);
  c.dead = true;
}

// Moves what it can without waiting; false on an error (the caller closes
// both sockets).
bool pump(Way& w) {
  // The pipe is emptied before more is read, so a slow receiver holds back its sender. For
  // example, 3000 bytes read and 2000 written leave inPipe at 1000; if the next write gives
  // EAGAIN, the call returns true and a later event sends the rest.
  while (!w.done) {
    if (w.inPipe > 0) {
      const ssize_t n =
          ::splice(w.pipeRead, nullptr, w.to, nullptr, w.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) return errno == EAGAIN;
      w.inPipe -= static_cast<std::size_t>(n);
      continue;
    }
    // Reached only with an empty pipe, so the end is passed on after the last byte. Only the write
    // side is shut down, as the other direction may still be carrying data.
    if (w.eof) {
      ::shutdown(w.to, SHUT_WR);
      w.done = true;
      break;
    }
    const ssize_t n = ::splice(w.from, nullptr, w.pipeWrite, nullptr, kSpliceChunk,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) w.eof = true;
    w.inPipe += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SpliceRelay::SpliceRelay(int farmPort, const std::vector<std::string>& tokens)
    : farmPort_(farmPort), tokens_(tokens) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("splice relay: no epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  // The bind leaves the port at 0, so the kernel picks a free one and getsockname reads it back.
  // Index i means the same listener in tokens_, listeners_ and ports_.
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("splice relay: cannot listen");
    listeners_.push_back(fd);
    ports_.push_back(ntohs(sa.sin_port));
  }
  // Started after the listeners are in place, because run() walks listeners_ without a lock.
  thread_ = std::thread([this] { run(); });
  if (pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0)
    throw std::runtime_error("splice relay: no thread clock");
}

SpliceRelay::~SpliceRelay() {
  stop();
}

void SpliceRelay::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) != sizeof one) {
    // An eventfd write fails only on overflow, which one write cannot reach.
  }
  // The join must come before the closes, since the loop uses these descriptors until it returns.
  thread_.join();
  for (int fd : listeners_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

double SpliceRelay::cpuSeconds() const {
  timespec ts{};
  if (::clock_gettime(clock_, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SpliceRelay::run() {
  std::vector<Source*> live;  // every source, listeners too, freed at the end
  std::vector<Source*> dead;  // closed in this batch, freed after it
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    auto* src = new Source;
    src->listener = true;
    src->token = i;
    src->fd = listeners_[i];
    live.push_back(src);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = src;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, src->fd, &ev);
  }
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bool stopping = false;
    for (int i = 0; i < n; ++i) {
      auto* src = static_cast<Source*>(events[i].data.ptr);
      if (!src) {
        stopping = true;
        continue;
      }
      if (src->dead) continue;
      if (src->listener) {
        // The listener is non-blocking, so accept4 fails once the queue is empty and ends this
        // loop. Accepted sockets do not inherit that flag on Linux and start out blocking.
        for (;;) {
          const int client = ::accept4(src->fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          int one = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* c = new Source;
          c->client = client;
          c->target = dialFarm(farmPort_);
          int p0[2], p1[2];
          if (c->target < 0 || !handshake(c->target, tokens_[src->token]) ||
              ::pipe2(p0, O_CLOEXEC | O_NONBLOCK) != 0) {
            closeConn(*c);
            delete c;
            continue;
          }
          // The first pipe is not yet stored in ways, so closeConn would miss it and it is closed
          // by hand here.
          if (::pipe2(p1, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(p0[0]);
            ::close(p0[1]);
            closeConn(*c);
            delete c;
            continue;
          }
          c->ways[0] = {client, c->target, p0[0], p0[1], 0, false, false};
          c->ways[1] = {c->target, client, p1[0], p1[1], 0, false, false};
          ::fcntl(client, F_SETFL, O_NONBLOCK);
          ::fcntl(c->target, F_SETFL, O_NONBLOCK);
          // Edge-triggered: every event pumps both directions until the
          // kernel says again.
          epoll_event ev{};
          // Adding a socket that is already ready still raises an event, so bytes that came in
          // during the handshake are picked up.
          ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = c;
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client, &ev);
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->target, &ev);
          live.push_back(c);
        }
        continue;
      }
      // An error in either direction ends the connection; otherwise it lives until both directions
      // have passed on their end.
      const bool ok = pump(src->ways[0]) && pump(src->ways[1]);
      if (!ok || (src->ways[0].done && src->ways[1].done)) {
        closeConn(*src);
        dead.push_back(src);
      }
    }
    // Deletion waits for the end of the batch because the connection's other socket may have a
    // later event in it, whose pointer must still be valid for the dead check.
    for (Source* d : dead) {
      std::erase(live, d);
      delete d;
    }
    dead.clear();
    if (stopping) break;
  }
  for (Source* c : live) {
    closeConn(*c);  // a listener's socket is closed by stop()
    delete c;
  }
}
