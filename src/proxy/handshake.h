// The token handshake that opens every connection to a remote address: one
// request frame carrying the token, one reply frame that accepts it and names
// the device's platform.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/phone_type.h"

namespace zel::proxy {

namespace asio = boost::asio;

// How long a handshake waits for the reply frame (header and body) before it
// fails. A remote that accepts and never answers must not hold a task.
inline constexpr std::chrono::milliseconds kDefaultAuthTimeout{10'000};

// Runs the handshake for token on conn, an open connection to remoteAddr
// (named in the log only) owned by the caller, and gives the platform of the
// reply. It changes nothing else: storing the platform is the caller's
// business. Never closes conn and never reads past the reply frame, so that
// the next byte on conn is the device's own. The reply wait is bounded by
// timeout. Runs on conn's executor; log lines carry ctx's trace id.
asio::awaitable<Result<PhoneType>> authConnection(
    Context ctx, std::string remoteAddr, std::string token, asio::ip::tcp::socket& conn,
    std::chrono::milliseconds timeout = kDefaultAuthTimeout);

}  // namespace zel::proxy
