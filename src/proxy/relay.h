// The byte relay between a local tool's connection and its remote device
// connection: buffers per direction, no framing, no inspection.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/asio_glue.h"

namespace zel::proxy {

namespace asio = boost::asio;

// System calls a relay made, for tests that check how a message crosses
// it; counted only when RelayOptions::counters points at one.
struct RelayCounters {
  std::atomic<std::uint64_t> reads{0};   // reads that returned bytes
  std::atomic<std::uint64_t> writes{0};  // writes (sends or splices into a socket) that moved bytes
  std::atomic<std::uint64_t> splicedBytes{0};
};

struct RelayOptions {
  // Bytes of the large buffer a direction reads into while bytes flow; it
  // is given back whenever the socket has nothing left to read, so idle and
  // waiting connections hold none. Measured (bench/relay): 256 KiB moves
  // bulk data about twice as fast as 64 KiB.
  std::size_t bufferSize = 256 * 1024;
  // Where the platform can (Linux), a direction whose burst brings 16 KiB
  // or more in one read moves the rest of it socket to socket through a
  // pipe (bufferSize, at most 256 KiB) with splice(2) instead of through the
  // large buffer; the pipe, like the buffer, is held only while bytes flow
  // (empty ones wait in a small pool of the loop's).
  bool splice = true;
  // A relay that has passed one end of stream on, or that waits for the
  // farm to take bytes, and then moves no byte either way for this long is
  // closed: a peer that never ends its half, or a farm that neither reads
  // nor closes, must not hold two descriptors forever.
  std::chrono::milliseconds halfCloseIdle{60'000};
  RelayCounters* counters = nullptr;
  // Where set, the bytes the relay has written to the farm (up) and to the
  // local tool (down) are added as they go, for a device's figures.
  std::atomic<std::uint64_t>* movedUp = nullptr;
  std::atomic<std::uint64_t>* movedDown = nullptr;
};

// Relays clientConn <-> targetConn until both directions have ended. A
// direction that reads the end of the stream logs its byte count, shuts down
// the sending side of the socket it writes to and ends; the other direction
// goes on until it ends as well (half-close). A read or write error in
// either direction closes both sockets at once, which ends the other one
// too; an error that says one peer is gone (a reset, a write into a reset
// connection, a timed-out keepalive) reaches the other peer as a reset
// (linger 0), never as an end of stream. A relay left half-closed, or
// waiting for the farm (targetConn) to take bytes, with no byte moving for
// halfCloseIdle is closed. Every end logs plain lines (no trace id). Must
// run on an executor that serialises all use of both sockets (a strand, or
// a loop run by one thread); the caller still owns both and closes them
// afterwards. clientEnds: clientConn's addresses when the caller has read
// them already; otherwise the relay reads them (its error texts name them).
asio::awaitable<void> copyConnection(asio::ip::tcp::socket& clientConn,
                                     asio::ip::tcp::socket& targetConn, RelayOptions options = {},
                                     std::optional<net::SocketEnds> clientEnds = std::nullopt);

}  // namespace zel::proxy
