// No splice(2) here: the relay keeps copying through its buffers.
#include "proxy/relay_pipe.h"

#include <boost/asio/error.hpp>
#include <utility>

namespace zel::proxy {

bool RelayPipe::supported() {
  return false;
}

// A default-constructed pipe keeps both ends at -1, so valid() is false, just as when Linux runs
// out of descriptors.
RelayPipe RelayPipe::take(std::size_t) {
  return {};
}

void RelayPipe::give(RelayPipe) {}

RelayPipe::RelayPipe(RelayPipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)) {}

// Nothing needs closing before the overwrite: take() hands out only empty pipes here, so both ends
// are -1 already.
RelayPipe& RelayPipe::operator=(RelayPipe&& other) noexcept {
  readEnd_ = std::exchange(other.readEnd_, -1);
  writeEnd_ = std::exchange(other.writeEnd_, -1);
  size_ = std::exchange(other.size_, 0);
  held_ = std::exchange(other.held_, 0);
  return *this;
}

RelayPipe::~RelayPipe() = default;

void RelayPipe::close() {}

// The error has to be set, because a count of 0 without one would mean the end of the stream.
std::size_t RelayPipe::fill(int, std::size_t, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t RelayPipe::drain(int, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

}  // namespace zel::proxy
