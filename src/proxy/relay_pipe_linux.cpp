// splice(2) between sockets and a pipe. Empty pipes are kept in a small
// pool per thread (each loop runs on its thread) rather than made and closed
// per burst: pipe2, fcntl and two closes each time cost more than a message
// of a few KiB does. The pool is bounded (two descriptors per pipe, and the
// descriptor limit is shared with the connections), and a descriptor
// shortage is met by copying, never by waiting for a pipe.
#include "proxy/relay_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <utility>
#include <vector>

namespace zel::proxy {

namespace {

boost::system::error_code lastError() {
  return {errno, boost::asio::error::get_system_category()};
}

}  // namespace

bool RelayPipe::supported() {
  return true;
}

namespace {

// Pipes kept per thread: enough for the directions of one loop that flow at
// once, few enough that an idle server holds a handful of descriptors.
constexpr std::size_t kPoolSize = 2;

std::vector<RelayPipe>& pool() {
  thread_local std::vector<RelayPipe> pipes;
  return pipes;
}

}  // namespace

RelayPipe RelayPipe::take(std::size_t size) {
  auto& kept = pool();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->size_ == size) {
      RelayPipe pipe = std::move(*it);
      kept.erase(it);
      return pipe;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Out of descriptors: the ones the pool holds are worth more to the
    // connections.
    kept.clear();
    return {};
  }
  // A pipe holds 64 KiB unless asked; a larger one moves a burst in fewer
  // calls. Refused (the user's pipe quota): the default size still works.
  if (size > 64 * 1024) static_cast<void>(::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size)));
  return RelayPipe(fds[0], fds[1], size);
}

void RelayPipe::give(RelayPipe pipe) {
  if (!pipe.valid() || pipe.held() > 0) return;  // closed with the argument
  auto& kept = pool();
  if (kept.size() < kPoolSize) kept.push_back(std::move(pipe));
}

RelayPipe::RelayPipe(RelayPipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)) {}

RelayPipe& RelayPipe::operator=(RelayPipe&& other) noexcept {
  if (this != &other) {
    close();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
    size_ = std::exchange(other.size_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

RelayPipe::~RelayPipe() {
  close();
}

void RelayPipe::close() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
  held_ = 0;
}

std::size_t RelayPipe::fill(int fd, std::size_t max, boost::system::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n =
        ::splice(fd, nullptr, writeEnd_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      held_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = lastError();
    return 0;
  }
}

std::size_t RelayPipe::drain(int fd, boost::system::error_code& ec) {
  ec.clear();
  std::size_t moved = 0;
  while (held_ > 0) {
    const ssize_t n =
        ::splice(readEnd_, nullptr, fd, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held_ -= static_cast<std::size_t>(n);
      moved += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = lastError();
    break;
  }
  return moved;
}

}  // namespace zel::proxy
