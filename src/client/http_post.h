// One HTTP/1.1 POST to a server on 127.0.0.1, every wait bounded. The only
// place of the client that speaks HTTP; it keeps the HTTP library out of
// every other file.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zel::client {

struct PostWaits {
  // Until the connection is set up (a full listen backlog drops the SYN and
  // the connect would otherwise wait for minutes).
  std::chrono::milliseconds connect;
  // From the connection to the end of the answer: sending the request and
  // reading the whole answer.
  std::chrono::milliseconds answer;
};

struct PostOutcome {
  enum class Kind {
    kAnswered,  // status and body hold the answer, whatever its status
    kFailed,    // the transport failed: refused, broken answer, bad HTTP
    kTimedOut,  // a wait ran out; `wait` names which one
    // The connection was set up and then ended or reset by the server
    // before a byte of the answer came: something listens there and
    // turned this request away (our server at its connection cap does).
    kClosedEarly,
  };
  Kind kind = Kind::kFailed;
  int status = 0;
  std::string body;
  std::string reason;  // every kind but kAnswered: for the log
  std::chrono::milliseconds wait{0};
};

// POSTs to http://127.0.0.1:<port><target> with the header
// Host: 127.0.0.1:<port> and no Origin. With jsonBody the body is that text
// with the content type application/json; without, the request has an empty
// body. Blocks the calling thread; runs an event loop of its own.
PostOutcome PostLoopback(int port, const std::string& target,
                         const std::optional<std::string>& jsonBody, const PostWaits& waits);

}  // namespace zel::client
