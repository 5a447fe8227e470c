/*
 * Sets options on listening and connected sockets, and sorts the errno values of failed calls into
 * a shortage on this host, an accept that came to nothing, or our own cancel or close. The sorting
 * goes through systemErrorNumber, whose -1 for a foreign category matches no errno listed here.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/socket_options.h"

namespace zel::net {

namespace asio = boost::asio;

void prepareListener(asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Asio opens sockets close-on-exec already on Linux; say so for others.
  (void)::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // ec carries the outcome of this option alone; the result of the fcntl above is dropped.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void setKeepAlive(asio::ip::tcp::socket& sock) {
  boost::system::error_code ignored;  // see the header: only the early notice is at stake
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = sock.native_handle();
  // With 30 s idle and 3 probes 10 s apart, a silent host is given up after about 60 s.
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
#ifdef TCP_KEEPIDLE
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)  // macOS names the idle time so
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool isLocalShortage(const boost::system::error_code& ec) {
  switch (systemErrorNumber(ec)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool isAbortedAccept(const boost::system::error_code& ec) {
  const int n = systemErrorNumber(ec);
  return n == ECONNABORTED || n == EINTR;
}

bool isOwnCloseError(const boost::system::error_code& ec) {
  const int n = systemErrorNumber(ec);
  return n == ECANCELED || n == EBADF;
}

std::string usbmuxdPortTakenHint() {
  return {};
}

}  // namespace zel::net
