// A kernel pipe that a relay direction moves bulk bytes through with
// splice(2): socket to pipe to socket, so the bytes never enter user space.
// Only Linux has one; elsewhere supported() is false and the relay copies.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>

namespace zel::proxy {

// Move-only owner of both ends of one pipe and the count of bytes it holds.
// Used by one relay direction at a time; closed with its owner, bytes still
// in it with it.
class RelayPipe {
 public:
  // Whether this platform can splice at all.
  static bool supported();
  // A pipe that holds about size bytes, from the calling thread's pool or
  // new; invalid() when none can be had (out of descriptors: the caller
  // copies then).
  static RelayPipe take(std::size_t size);
  // Keeps an empty pipe in the calling thread's pool for the next take
  // (each loop has its thread, so each loop its pool); one that still holds
  // bytes, or one beyond the pool's few, is closed.
  static void give(RelayPipe pipe);

  RelayPipe() = default;
  RelayPipe(RelayPipe&& other) noexcept;
  RelayPipe& operator=(RelayPipe&& other) noexcept;
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
  ~RelayPipe();

  bool valid() const { return writeEnd_ >= 0; }
  std::size_t held() const { return held_; }

  // Moves up to max bytes from the socket fd into the pipe without waiting
  // and gives their count: 0 with no error is the end of the stream,
  // would_block means nothing has arrived. Errors are in Asio's system
  // category, as the socket's own reads report them.
  std::size_t fill(int fd, std::size_t max, boost::system::error_code& ec);
  // Moves what the pipe holds into the socket fd without waiting and gives
  // the count; would_block when the socket takes nothing now. A socket whose
  // peer is gone raises SIGPIPE here, which the process ignores.
  std::size_t drain(int fd, boost::system::error_code& ec);

 private:
  RelayPipe(int readEnd, int writeEnd, std::size_t size)
      : readEnd_(readEnd), writeEnd_(writeEnd), size_(size) {}
  void close();

  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t size_ = 0;  // the size asked for when it was made
  std::size_t held_ = 0;
};

}  // namespace zel::proxy
