// The bounds of the usbmux endpoint's local side: what one local client may
// hold of the server, whatever it sends or fails to read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace zel::proxy {

struct UsbmuxLimits {
  // A connection must complete a request within this of its accept or of
  // its last answer, and each answer must leave within it; otherwise it is
  // closed. A Listen subscriber is past requests and answers: its feed has
  // the queue bounds below instead.
  std::chrono::milliseconds idle{10'000};
  // A request whose first byte has come must be whole within this.
  std::chrono::milliseconds request{10'000};
  // A Listen feed whose unsent notices pass either bound is closed: its
  // client has stopped reading.
  std::size_t feedNotices = 1'000;
  std::size_t feedBytes = 1u << 20;
};

// What the Listen feeds hold now, summed over all of them, and their worst
// moment: read by tests, kept by the feeds.
struct UsbmuxFeedStats {
  std::atomic<std::size_t> queuedNotices{0};
  std::atomic<std::size_t> queuedBytes{0};
  std::atomic<std::size_t> peakNotices{0};  // of one feed
  std::atomic<std::size_t> peakBytes{0};    // of one feed
  std::atomic<std::size_t> overflowed{0};   // feeds closed for their queue
};

}  // namespace zel::proxy
