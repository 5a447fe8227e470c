// Reads of a framed message that a deadline bounds: the handshake's reply
// and the usbmux messages. They never read past the buffer they are given,
// so the byte after a message stays on the socket for whoever comes next
// (after a handshake or a usbmux Connect, the device's own protocol).
#pragma once

#include <boost/asio.hpp>

#include <cstddef>

#include "base/error.h"

namespace zel::proxy {

namespace asio = boost::asio;

// The stream ended cleanly before the first byte of a message: the peer
// closed between messages, which is how a client says it is done. Its text
// is "EOF". An end within a message is another error ("unexpected EOF").
extern const Error errEndOfStream;
// The deadline passed before the read completed. Its text is "timeout".
extern const Error errReadTimeout;

// What one read brings into buf (at least one byte), unless the deadline
// passes first (errReadTimeout; the read is cancelled). started says bytes
// of the same message came before: an end of stream then reads
// "unexpected EOF", else errEndOfStream. A deadline cancelled rather than
// passed, or the socket's own failure, gives that error's text.
asio::awaitable<Result<std::size_t>> readSomeBy(asio::ip::tcp::socket& conn,
                                                asio::mutable_buffer buf,
                                                asio::steady_timer& deadline, bool started);

// Fills buf completely, or gives the reason it could not, as readSomeBy
// does; errEndOfStream only when the stream ended before the first byte of
// buf. Bytes read before a failure are lost, which only matters on a
// connection the caller is about to close.
asio::awaitable<Error> readFullBy(asio::ip::tcp::socket& conn, asio::mutable_buffer buf,
                                  asio::steady_timer& deadline);

}  // namespace zel::proxy
