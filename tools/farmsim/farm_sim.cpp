#include "farm_sim.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>

#include "debugsvr.pb.h"
#include "ioskit/plist.h"
#include "ioskit/usbmux.h"
#include "net/asio_glue.h"
#include "net/backoff.h"
#include "pbheader/byte_order.h"
#include "pbheader/message.h"

namespace zel::farmsim {

namespace asio = boost::asio;

using asio::ip::tcp;
using net::kAsTuple;

namespace {

// Longest request body we read; a token is short text.
constexpr std::int32_t kMaxRequestBody = 1 << 20;
constexpr std::size_t kMaxOversized = 101;  // the smallest length zel must refuse
constexpr std::size_t kSourcePeriod = 251;  // prime, so a shifted stream never looks right

// Protobuf's base-128 varint: seven bits a byte, lowest group first, the top bit set on all bytes
// but the last. For 300 the loop emits 0xAC and leaves 2, so the result is AC 02; 0 still gives
// one byte.
void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Has to agree with appendVarint, because padTo uses it to predict the size of a length prefix:
// 127 takes one byte, 128 takes two.
std::size_t varintLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Field 15, length-delimited: unknown to TcpAuthResp, skipped by a proto3
// reader, so it stretches a body to any length from two bytes up.
Result<std::string> padTo(std::string body, std::size_t want) {
  if (want == 0 || want == body.size()) return body;
  if (want < body.size()) return Error("farmsim: body is already longer than bodylen");
  const std::size_t room = want - body.size();
  // The padding costs one key byte, width bytes of length and k bytes of filler, and k's own
  // varint must be exactly width bytes long. For a room of 131, width 1 leaves k = 129, which
  // needs two length bytes, so width 2 with k = 128 is taken.
  for (std::size_t width = 1; width <= 4; ++width) {
    if (room < 1 + width) break;
    const std::size_t k = room - 1 - width;
    if (varintLen(k) == width) {
      // Field number shifted by three, with wire type 2 in the low bits. 15 is the highest field
      // number whose key fits in one byte, which the sum for room counts on.
      body.push_back(static_cast<char>((15 << 3) | 2));
      appendVarint(body, k);
      body.append(k, 'p');
      return body;
    }
  }
  // Reached for a room of 1, too small for key and length, and where the length prefix grows: a
  // room of 130 gives k = 128 at width 1 and k = 127 at width 2, and neither matches its width.
  return Error("farmsim: bodylen cannot be reached by padding");
}

// The accepted reply body. The serial is written by hand so that it can
// carry any bytes, including the invalid UTF-8 that a misbehaving farm sends.
Result<std::string> replyBody(const TokenConfig& c) {
  pbtrelvanix::TcpAuthResp resp;
  resp.set_phonetype(static_cast<pbtrelvanix::PhoneType>(c.phoneType));
  std::string body = resp.SerializeAsString();
  std::string serial =
      c.behaviour == Behaviour::kInvalidUtf8Serial ? std::string("\xC3\x28\xFF", 3) : c.serial;
  if (!serial.empty()) {
    // Key 0x12, field 2 with wire type 2. An empty serial writes no field at all, as proto3 does
    // for a default value.
    body.push_back(static_cast<char>((2 << 3) | 2));
    appendVarint(body, serial.size());
    body += serial;
  }
  if (c.behaviour == Behaviour::kUnknownFields) {
    body += std::string("\x38\x2A", 2);  // field 7, varint 42
    body += std::string(
        "\x62\x03"
        "abc",
        5);                                              // field 12, bytes "abc"
    // The key 100 << 3 | 5 is 805, too big for one byte, hence the varint A5 06 before the four
    // value bytes.
    body += std::string("\xA5\x06\x01\x02\x03\x04", 6);  // field 100, fixed32
  }
  std::size_t want = c.bodyLen;
  // A bodyLen of 0 asks for no padding, but here the length is lifted to at least 101: 0 becomes
  // 101, while 300 stays 300.
  if (c.behaviour == Behaviour::kOversizedBody) want = std::max(want, kMaxOversized);
  return padTo(std::move(body), want);
}

// Puts cmd at offset 0 and the body length at offset 4, both big-endian, and leaves the rest of
// the header zero. The length is that of the body given, so a caller that wants a truncated reply
// cuts the finished frame.
std::string frame(std::int32_t cmd, std::string_view body) {
  std::string out(pbheader::PkgHeaderLen, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  pbheader::PutInt32BE(p, cmd);
  pbheader::PutInt32BE(p + 4, static_cast<std::int32_t>(body.size()));
  out.append(body);
  return out;
}

// Shuts our sending side (when asked) and drops what the peer still sends
// until it closes: a close with unread input would reset the connection and
// could discard bytes the peer has not read yet.
asio::awaitable<void> lingerUntilPeerCloses(tcp::socket& s, bool shutdownSend) {
  boost::system::error_code ignored;  // the peer may be gone already; nothing to report
  if (shutdownSend) s.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<std::uint8_t, 4096> sink;
  // There is no time limit: the loop ends at the peer's end of stream, at an error, or when stop()
  // destroys the coroutine.
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
}

// Separates failures that can pass, such as a lack of descriptors or a peer that gave up while
// queued, from the rest. acceptLoop waits and tries again on these codes and returns on others, so
// a code left out here ends the accepting of connections.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

// One Listen connection of a kUsbmux token: the messages still to send and
// the timer its session sleeps on; anyone may queue, the session's strand
// sends.
struct UsbmuxSubscriber {
  // With the expiry at the farthest time point the timer does not fire by itself; a wait on it
  // ends through cancel().
  explicit UsbmuxSubscriber(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::mutex mu;
  std::deque<std::string> out;  // under mu
  bool dropped = false;         // under mu
  asio::steady_timer wake;      // the session's strand only

  // Touches just the members guarded by mu and posts the cancel to the strand, since a timer may
  // not be used from two threads at once. A drop ignores msg and sets the flag; messages queued
  // earlier stay, and the session still tries to send them before it ends.
  void push(std::string msg, bool drop = false) {
    {
      std::lock_guard lock(mu);
      if (drop) {
        dropped = true;
      } else {
        out.push_back(std::move(msg));
      }
    }
    // Runs on the session's strand after the session has gone to sleep, or
    // finds it awake, in which case it looks at the queue before sleeping.
    asio::post(wake.get_executor(), [this] { wake.cancel(); });
  }
};

// Serves both as the event sent to listeners and as an entry of the DeviceList answer, so a client
// sees the same description either way. An empty name leaves DeviceName out.
ioskit::Plist attachedPlist(std::int64_t id, const std::string& udid, const std::string& name) {
  using ioskit::Plist;
  Plist props = Plist::Dict()
                    .set("ConnectionSpeed", Plist::Integer(480000000))
                    .set("ConnectionType", Plist::String("USB"))
                    .set("DeviceID", Plist::Integer(id))
                    .set("LocationID", Plist::Integer(0))
                    .set("ProductID", Plist::Integer(4776))
                    .set("SerialNumber", Plist::String(udid));
  if (!name.empty()) props.set("DeviceName", Plist::String(name));
  return Plist::Dict()
      .set("DeviceID", Plist::Integer(id))
      .set("MessageType", Plist::String("Attached"))
      .set("Properties", std::move(props));
}

// An empty udid becomes "UDID-" plus the token, so that tokens without settings still differ.
// SetToken and usbmuxSession build the same default, and the three have to stay equal: a client
// learns the udid here and asks for the pair record by it.
ioskit::Plist devicePlist(const TokenConfig& c, const std::string& token) {
  ioskit::Plist d = attachedPlist(c.usbmuxId, c.udid.empty() ? "UDID-" + token : c.udid, c.name);
  if (c.properties) d.set("Properties", *c.properties);
  return d;
}

// The token's own device, then the others it reports.
std::vector<ioskit::Plist> devicePlists(const TokenConfig& c, const std::string& token) {
  std::vector<ioskit::Plist> out{devicePlist(c, token)};
  // The ids follow that of the token's own device: with usbmuxId 5, two others get 6 and 7.
  // Connect still accepts usbmuxId alone.
  for (std::size_t i = 0; i < c.otherUdids.size(); ++i) {
    out.push_back(
        attachedPlist(c.usbmuxId + 1 + static_cast<std::int64_t>(i), c.otherUdids[i], ""));
  }
  return out;
}

}  // namespace

// State of one token, shared by the control calls and the sessions that presented it. It is held
// by shared_ptr, so a session keeps its Entry as long as it runs. The atomics let the data loops
// count bytes without taking mu_.
struct FarmSim::Entry {
  TokenConfig config;                                // under FarmSim::mu_
  bool ended = false;                                // under FarmSim::mu_
  std::uint64_t refuseNext = 0;                      // under FarmSim::mu_
  // Unset means that no silence is planned; 0 means that the next handshake is already met with
  // silence.
  std::optional<std::uint64_t> answerBeforeSilence;  // under FarmSim::mu_; SilentAfter
  // PlatformAfter: handshakes still answered as configured, then the platform.
  std::optional<std::pair<std::uint64_t, PhoneType>> platformSwitch;  // under FarmSim::mu_
  std::atomic<std::uint64_t> resetAfter{kNotArmed};                   // ResetNextAfter
  std::atomic<std::uint64_t> unanswered{0};
  std::atomic<std::uint64_t> resets{0};
  // All ones stands for no reset pending. ResetNextAfter caps its argument one below this, so that
  // a byte count cannot be mistaken for it.
  static constexpr std::uint64_t kNotArmed = ~std::uint64_t{0};

  // Claims the armed reset for a connection that has read `got` bytes.
  bool claimReset(std::uint64_t got) {
    // The exchange lets one caller through, so when several connections of the token pass the mark
    // together, one of them resets and the others go on. With 100 armed, a connection at 60 bytes
    // goes on and one at 130 claims the reset.
    std::uint64_t at = resetAfter.load();
    return at != kNotArmed && got >= at && resetAfter.compare_exchange_strong(at, kNotArmed);
  }
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> closed{0};
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> listens{0};
  bool detached = false;                                     // under FarmSim::mu_
  std::optional<std::string> pairRecord;                     // under FarmSim::mu_; kUsbmux
  std::vector<std::shared_ptr<UsbmuxSubscriber>> listeners;  // under FarmSim::mu_
};

FarmSim::FarmSim(Options options) : options_(options) {
  // Whole periods, so that writing the pattern over and over gives one unbroken run of 0 to 250. A
  // bufferSize of 1000 holds 3 periods, 753 bytes; one below 251 still gets a full period.
  const std::size_t periods = std::max<std::size_t>(1, options_.bufferSize / kSourcePeriod);
  pattern_.resize(periods * kSourcePeriod);
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    pattern_[i] = static_cast<std::uint8_t>(i % kSourcePeriod);
  }
}

FarmSim::~FarmSim() {
  stop();
}

Error FarmSim::SetToken(const std::string& token, TokenConfig config) {
  // Builds the reply once as a trial, so that a bodylen which padding cannot reach is reported
  // here, before the table changes.
  if (auto body = replyBody(config); !body.ok()) return body.error();
  std::lock_guard lock(mu_);
  auto& e = tokens_[token];
  // An Entry that exists is kept: its counters, listeners, attached state, pending refusals and
  // armed reset outlast the new configuration, while the ended mark and the silence and platform
  // counts are cleared below. Connections already past their handshake go on with the
  // configuration they copied.
  if (!e) e = std::make_shared<Entry>();
  // Worked out before config is moved from on the next line.
  const std::string udid = config.udid.empty() ? "UDID-" + token : config.udid;
  e->config = std::move(config);
  e->pairRecord = "pair-record-of-" + udid;
  e->ended = false;
  e->answerBeforeSilence.reset();
  e->platformSwitch.reset();
  return {};
}

// Takes effect at the next handshake, which gets kCmdTestEnded unless the token is silent;
// connections past that point go on. SetToken lifts the mark.
bool FarmSim::EndTest(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  it->second->ended = true;
  return true;
}

// Replaces a count that is still running instead of adding to it, so 0 cancels it. The session
// takes one off at each handshake while the test has not ended.
bool FarmSim::RefuseNext(const std::string& token, std::uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  it->second->refuseNext = n;
  return true;
}

// The next n handshakes are answered as usual and later ones are read but get no reply: with n = 2
// the third is the first silent one. The silence lasts until SetToken, or another call here,
// replaces the count.
bool FarmSim::SilentAfter(const std::string& token, std::uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  it->second->answerBeforeSilence = n;
  return true;
}

// After n handshakes the new platform holds for later ones too, not just for one, until SetToken
// clears it. The stored configuration keeps its phoneType, because the session makes the change in
// its own copy.
bool FarmSim::PlatformAfter(const std::string& token, std::uint64_t n, PhoneType platform) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  it->second->platformSwitch = std::make_pair(n, platform);
  return true;
}

// Arms one reset, which goes to the first connection seen to have read that many bytes since its
// handshake; one that is already open can take it too. It concerns the echo, sink and push modes,
// since source and usbmux sessions do not look at it. A second call before the reset replaces the
// mark.
bool FarmSim::ResetNextAfter(const std::string& token, std::uint64_t bytes) {
  auto e = find(token);
  if (!e) return false;
  e->resetAfter = std::min(bytes, Entry::kNotArmed - 1);
  return true;
}

bool FarmSim::SetAttached(const std::string& token, bool attached) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  Entry& e = *it->second;
  // Asking for the state that already holds succeeds without an event, so listeners see attach and
  // detach alternate.
  if (e.detached == !attached) return true;
  e.detached = !attached;
  const ioskit::Plist event = attached
                                  ? devicePlist(e.config, token)
                                  : ioskit::Plist::Dict()
                                        .set("DeviceID", ioskit::Plist::Integer(e.config.usbmuxId))
                                        .set("MessageType", ioskit::Plist::String("Detached"));
  // Queued under mu_, the lock under which Listen subscribes and reads the state, so a new
  // subscriber gets this change either in its first list or as an event, not both. Tag 0, since no
  // request is being answered.
  for (auto& l : e.listeners) l->push(ioskit::UsbmuxPlistMessage(0, event));
  return true;
}

std::size_t FarmSim::DropListeners(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return 0;
  const std::size_t n = it->second->listeners.size();
  // Lock order is mu_ first, then the subscriber's own mu inside push; taking them the other way
  // round could deadlock. Clearing the list does not end the subscribers, as their sessions hold
  // them too and close after sending what was queued.
  for (auto& l : it->second->listeners) l->push({}, true);
  it->second->listeners.clear();
  return n;
}

// Locks mu_ itself, so call it without holding that lock. The result may be used after the lock is
// gone for the atomics; the plain fields need mu_ again.
std::shared_ptr<FarmSim::Entry> FarmSim::find(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : it->second;
}

TokenStats FarmSim::Stats(const std::string& token) const {
  auto e = find(token);
  if (!e) return {};
  // The values are matched to the members of TokenStats by position, so the order here must follow
  // the declaration. The counters are loaded one after another and may differ by what running
  // sessions add in between.
  return TokenStats{e->handshakes.load(), e->accepted.load(), e->refused.load(),
                    e->received.load(),   e->closed.load(),   e->unanswered.load(),
                    e->resets.load(),     e->connects.load(), e->listens.load()};
}

Error FarmSim::start() {
  std::lock_guard lock(lifeMu_);
  if (started_) return Error("farmsim: already started");
  const int threads = std::max(1, options_.threads);
  io_ = std::make_unique<asio::io_context>(threads);
  acceptor_.emplace(*io_);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options_.port);
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(options_.port);
  boost::system::error_code ec;
  // Later steps are skipped once ec is set, so the error returned is that of the first failure.
  // The port is read back at the end because with port 0 the system picks one.
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_->local_endpoint(ec).port();
  if (ec) {
    // The acceptor uses the io_context and so goes first. started_ is still false here, so start()
    // may be tried again.
    acceptor_.reset();
    io_.reset();
    return Error(where, Error(ec.message()));
  }
  // Spawned before the threads exist: run() returns at once when it finds no work, and the pending
  // accept is what keeps it going.
  asio::co_spawn(*io_, acceptLoop(), asio::detached);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  started_ = true;
  return {};
}

void FarmSim::stop() {
  std::lock_guard lock(lifeMu_);
  // Makes a call before start() and a second call harmless. started_ stays true afterwards, so a
  // stopped object cannot be started again.
  if (!started_ || stopped_) return;
  stopped_ = true;
  // Makes run() return without waiting for suspended coroutines. The joins then guarantee that no
  // thread is still running one when they are destroyed below.
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // The acceptor goes before its io_context; destroying the io_context then
  // destroys every suspended connection coroutine, which closes its socket.
  // Listen subscribers hold timers of that io_context: they go first.
  {
    std::lock_guard tokensLock(mu_);
    for (auto& [token, e] : tokens_) e->listeners.clear();
  }
  acceptor_.reset();
  io_.reset();
}

asio::awaitable<void> FarmSim::acceptLoop() {
  net::Backoff backoff = net::AcceptBackoff();
  for (;;) {
    // The new socket gets its own strand as executor, so the session and the helper coroutines it
    // spawns there do not run at the same time, even with several threads.
    auto [ec, sock] =
        co_await acceptor_->async_accept(asio::any_io_executor(asio::make_strand(*io_)), kAsTuple);
    if (ec) {
      // A lasting error ends the accepting of new connections; sessions that already run are not
      // touched.
      if (!transientAcceptError(ec)) co_return;
      // Without a pause, a lack of descriptors would fail again at once and spin. The backoff
      // starts afresh after a successful accept.
      asio::steady_timer t(co_await asio::this_coro::executor, backoff.next());
      co_await t.async_wait(kAsTuple);
      continue;
    }
    backoff.reset();
    boost::system::error_code ignored;  // a peer that is already gone fails later reads anyway
    // Sends small replies and echoes at once instead of holding them back to gather more data.
    sock.set_option(tcp::no_delay(true), ignored);
    // Counted open here, not when the session starts on its strand: a test
    // that sees every accepted connection closed must not meet one that was
    // accepted and has not started yet.
    ++connections_;
    ++open_;
    // Fetched first, because the order in which call arguments are evaluated is not fixed and sock
    // is moved from in the next statement.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(tcp::socket(std::move(sock))), asio::detached);
  }
}

// Runs one connection from request to close. Of the possible answers the first that applies wins:
// silence, then an unknown or ended token, then a configured misbehaviour, then the accepted reply
// followed by the traffic of the mode. A request that is cut short, too long or not parsable is
// closed without a reply and counts for no token.
asio::awaitable<void> FarmSim::session(tcp::socket s) {
  std::shared_ptr<Entry> entry;
  // Counts the end, also when stop() destroys the coroutine. The socket is
  // closed first: a parameter outlives the body's locals, and a test that
  // sees no connection open may count on their descriptors being free.
  struct Closer {
    FarmSim* sim;
    tcp::socket* s;
    // A pointer to the local variable, since entry is still empty when closer is built and is set
    // once the token is known.
    std::shared_ptr<Entry>* entry;
    ~Closer() {
      boost::system::error_code ignored;
      s->close(ignored);
      --sim->open_;
      if (*entry) ++(*entry)->closed;
    }
  } closer{this, &s, &entry};

  // The request: header, then a TcpAuthReq body.
  std::array<std::uint8_t, pbheader::PkgHeaderLen> head{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kAsTuple); ec) co_return;
  pbheader::Header h;
  (void)pbheader::Unmarshal(head, h);  // 16 bytes into a header cannot fail
  // Checked before the buffer is allocated, because the length comes from the peer. Exactly 1 MiB
  // is still allowed.
  if (h.BodyLen < 0 || h.BodyLen > kMaxRequestBody) co_return;
  std::string reqBody(static_cast<std::size_t>(h.BodyLen), '\0');
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reqBody), kAsTuple); ec) co_return;
  pbtrelvanix::TcpAuthReq req;
  if (!req.ParseFromString(reqBody)) co_return;

  entry = find(req.token());
  TokenConfig cfg;
  bool ended = false;
  bool silent = false;
  if (entry) {
    // The configuration is copied and the counts are used up under one lock, so handshakes that
    // run in parallel take their places one by one. The lock ends with this block, as a mutex must
    // not be held across a co_await.
    std::lock_guard lock(mu_);
    cfg = entry->config;
    ended = entry->ended;
    if (entry->answerBeforeSilence) {
      if (*entry->answerBeforeSilence == 0) {
        silent = true;
      } else {
        --*entry->answerBeforeSilence;
      }
    }
    if (auto& change = entry->platformSwitch) {
      if (change->first == 0) {
        cfg.phoneType = change->second;
      } else {
        --change->first;
      }
    }
    // A counted refusal takes the path of an ended test, so the peer gets kCmdTestEnded for it and
    // not kCmdRefused. A test that has really ended leaves the count as it is.
    if (!ended && entry->refuseNext > 0) {
      --entry->refuseNext;
      ended = true;
    }
    ++entry->handshakes;
  } else {
    ++unknown_;
  }

  if (silent) {
    ++entry->unanswered;
    // Our sending side stays open, because a shutdown would reach the peer as an end of stream,
    // which is an answer of a kind.
    co_await lingerUntilPeerCloses(s, false);
    co_return;
  }
  if (!entry || ended) {
    if (entry) ++entry->refused;
    const std::string reply = frame(entry ? kCmdTestEnded : kCmdUnknownToken, {});
    co_await asio::async_write(s, asio::buffer(reply), kAsTuple);
    co_await lingerUntilPeerCloses(s, true);
    co_return;
  }

  // Misbehaviours: write what the case calls for, then hold or close.
  std::string reply;
  bool shutdownAfter = true;
  switch (cfg.behaviour) {
    case Behaviour::kAccept:
    case Behaviour::kUnknownFields:
      break;
    case Behaviour::kRefuse:
      ++entry->refused;
      reply = frame(kCmdRefused, kRefusalBody);
      break;
    case Behaviour::kCloseBeforeHeader:
      break;
    case Behaviour::kCloseInHeader:
      // The first 8 bytes hold the command and the length, so the peer meets the end of stream
      // halfway through the header.
      reply = frame(kCmdAccepted, {}).substr(0, 8);
      break;
    case Behaviour::kCloseInBody:
      // The header announces 20 bytes and 5 of them follow before the end of stream.
      reply = frame(kCmdAccepted, std::string(20, '\x08')).substr(0, pbheader::PkgHeaderLen + 5);
      break;
    case Behaviour::kOversizedBody:
    case Behaviour::kInvalidUtf8Serial:
      reply = frame(kCmdAccepted, *replyBody(cfg));
      break;
    case Behaviour::kInvalidProtobuf:
      // A length-delimited field announcing 5 bytes with 1 present.
      reply = frame(kCmdAccepted, std::string("\x12\x05\x41", 3));
      break;
    case Behaviour::kSilent:
      shutdownAfter = false;
      break;
    case Behaviour::kRaw:
      // Sent just as configured, with the connection then held open, so a peer that expects more
      // than rawReply holds is left waiting.
      reply = cfg.rawReply;
      shutdownAfter = false;
      break;
  }
  if (cfg.behaviour != Behaviour::kAccept && cfg.behaviour != Behaviour::kUnknownFields) {
    if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), kAsTuple);
    co_await lingerUntilPeerCloses(s, shutdownAfter);
    co_return;
  }

  // Accepted: reply frame (and the pushed bytes in the same write), then the mode.
  reply = frame(kCmdAccepted, *replyBody(cfg));
  // A client that reads past the end of the frame gets stream data along with the reply and has to
  // pass it on.
  if (cfg.mode == Mode::kPushThenEcho) reply += cfg.pushBytes;
  ++entry->accepted;  // counted before the write, so a client that has the reply sees it
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kAsTuple); ec) co_return;

  if (cfg.mode == Mode::kUsbmux) {
    co_await usbmuxSession(s, entry, req.token(), cfg);
    co_return;
  }

  if (cfg.mode == Mode::kSource) {
    boost::system::error_code ignoredEc;  // a peer that is gone fails the reads below
    std::uint64_t left = cfg.sourceBytes;
    while (left > 0) {
      // Writes before the last one take the whole pattern, so the next begins at 0 where this one
      // ended, and byte i of the stream is i mod 251: byte 1000 is 247.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern_.size()));
      if (auto [ec, w] = co_await asio::async_write(s, asio::buffer(pattern_.data(), n), kAsTuple);
          ec) {
        co_return;
      }
      left -= n;
    }
    // The peer may go on sending after our end of stream (a half-close).
    s.shutdown(tcp::socket::shutdown_send, ignoredEc);
    std::vector<std::uint8_t> sink(options_.bufferSize);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kAsTuple);
      if (ec) break;
      entry->received += n;
    }
    co_return;
  }

  // A reset (linger 0, then close) drops what is still queued either way.
  // Counted before the close, so a client that has met the reset sees it.
  auto resetHere = [&] {
    ++entry->resets;
    boost::system::error_code ignoredEc;  // the connection ends here whatever happens
    s.set_option(asio::socket_base::linger(true, 0), ignoredEc);
    s.close(ignoredEc);
  };
  std::uint64_t got = 0;
  // A mark of 0 is met here, right after the reply and before any data is read.
  if (entry->claimReset(got)) {
    resetHere();
    co_return;
  }
  std::vector<std::uint8_t> buf(options_.bufferSize);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) break;
    entry->received += n;
    // received adds up all connections of the token, while got belongs to this one and is what the
    // armed mark is compared with.
    got += n;
    // Tested before the echo, so the chunk that crosses the mark is not sent back. With 100 armed
    // and reads of 60 bytes the reset comes at got = 120.
    if (entry->claimReset(got)) {
      resetHere();
      co_return;
    }
    if (cfg.mode == Mode::kSink) continue;
    // The next read starts after the echo is written, so one buffer is enough, and a peer that
    // stops reading also stops our reading once the socket buffers are full.
    if (auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple); wec) {
      break;
    }
  }
}

// Answers usbmux requests one at a time until the peer leaves, or until Listen or a successful
// Connect takes over the rest of the connection. entry, token and cfg are passed by value so that
// they live in this coroutine's frame; s belongs to session, which waits for this coroutine.
asio::awaitable<void> FarmSim::usbmuxSession(tcp::socket& s, std::shared_ptr<Entry> entry,
                                             std::string token, TokenConfig cfg) {
  using ioskit::Plist;
  // Returns false when the write fails, on which the callers end the session. msg is a local so
  // that the bytes stay in place until the write is done. Answers carry the tag of their request,
  // by which the client matches them.
  auto send = [&s](std::uint32_t tag, const Plist& dict) -> asio::awaitable<bool> {
    const std::string msg = ioskit::UsbmuxPlistMessage(tag, dict);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kAsTuple);
    co_return !ec;
  };
  for (;;) {
    std::array<std::uint8_t, ioskit::kUsbmuxHeaderLen> head{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kAsTuple); ec) co_return;
    const ioskit::UsbmuxHeader h = ioskit::DecodeUsbmuxHeader(head);
    // The length counts the header as well, so a smaller value would wrap round in the subtraction
    // below; the check has to come first.
    if (!ioskit::CheckUsbmuxLength(h.length).ok()) co_return;
    std::string body(h.length - ioskit::kUsbmuxHeaderLen, '\0');
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(body), kAsTuple); ec) co_return;
    entry->received += h.length;
    auto req = ioskit::DecodeUsbmuxPlist(body);
    // The body has been read in full by now, so the stream is still at a message boundary and the
    // client may go on after the error.
    if (h.version != ioskit::kVersionPlist || h.message != ioskit::kMsgPlist || !req.ok()) {
      if (!co_await send(h.tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand))) co_return;
      continue;
    }
    const std::string type = ioskit::StringField(*req, "MessageType").ok()
                                 ? ioskit::StringField(*req, "MessageType").value()
                                 : std::string();
    const std::string udid = cfg.udid.empty() ? "UDID-" + token : cfg.udid;
    bool attached = false;
    std::optional<std::string> pairRecord;
    {
      std::lock_guard lock(mu_);
      // Read again for each request, because control calls and other connections may change both
      // while this one is open. cfg remains the copy made at the handshake.
      attached = !entry->detached;
      pairRecord = entry->pairRecord;
    }
    if (type == "ListDevices") {
      Plist list = Plist::Array();
      // A detached token answers with an empty list, not with an error.
      if (attached) list.items = devicePlists(cfg, token);
      if (!co_await send(h.tag, Plist::Dict().set("DeviceList", std::move(list)))) co_return;
    } else if (type == "Listen") {
      auto sub = std::make_shared<UsbmuxSubscriber>(co_await asio::this_coro::executor);
      {
        // Subscribed and the current state read in one step, so that no
        // change falls between the two; counted once subscribed, so that a
        // test that sees the count can drop the subscriber.
        std::lock_guard lock(mu_);
        entry->listeners.push_back(sub);
        ++entry->listens;
        // Works without sub->mu: the push calls are made under mu_, which is held here, and the
        // sending loop has not started. The result is queued first, so the client has its answer
        // before the devices.
        sub->out.push_back(ioskit::UsbmuxPlistMessage(h.tag, ioskit::UsbmuxResultDict(0)));
        if (!entry->detached) {
          for (const auto& d : devicePlists(cfg, token)) {
            sub->out.push_back(ioskit::UsbmuxPlistMessage(0, d));
          }
        }
      }
      // The peer's end (or anything it sends) wakes the sender too.
      auto peerGone = std::make_shared<bool>(false);
      // Built in statements of their own: g++ 12 destroys a lambda twice in
      // a full expression that holds a co_await.
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      // Data from the peer is dropped; an error or end of stream leaves the loop. peerGone is set
      // before the cancel, so that the sender finds it when it wakes. sub and peerGone are shared,
      // as this coroutine may finish after the other has moved on.
      auto reader = [&s, sub, peerGone]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 256> sink;
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kAsTuple);
          if (ec) break;
        }
        *peerGone = true;
        sub->wake.cancel();
      };
      // The lambda itself is handed over, so that co_spawn keeps its captures alive while the
      // coroutine runs.
      asio::co_spawn(here, std::move(reader), asio::detached);
      for (;;) {
        std::deque<std::string> batch;
        bool dropped = false;
        {
          std::lock_guard lock(sub->mu);
          // Taken out under the lock and sent without it, so that a slow peer does not block the
          // threads that push.
          batch.swap(sub->out);
          dropped = sub->dropped;
        }
        for (const std::string& msg : batch) {
          if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kAsTuple); ec) {
            dropped = true;
            break;
          }
        }
        if (dropped || *peerGone) break;
        // A message queued during the writes had its cancel run while nobody was waiting, which
        // wakes no one. Without this second look it would lie there until the next push.
        bool more = false;
        {
          std::lock_guard lock(sub->mu);
          more = !sub->out.empty() || sub->dropped;
        }
        if (more) continue;
        sub->wake.expires_at(asio::steady_timer::time_point::max());
        co_await sub->wake.async_wait(kAsTuple);
      }
      {
        std::lock_guard lock(mu_);
        // After DropListeners the entry is already gone from the list and this removes nothing.
        std::erase(entry->listeners, sub);
      }
      boost::system::error_code ignored;  // ends the reader; the peer may be gone already
      s.close(ignored);
      // The reader holds a reference to s: let it see the close before the
      // socket goes with this frame.
      asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      while (!*peerGone) {
        settle.expires_after(std::chrono::milliseconds(1));
        co_await settle.async_wait(kAsTuple);
      }
      co_return;
    } else if (type == "Connect") {
      // Counts attempts, also those answered with kResultBadDevice, after which the client may
      // send another request on this connection.
      ++entry->connects;
      auto id = ioskit::IntegerField(*req, "DeviceID");
      const bool ours = id.ok() && *id == cfg.usbmuxId && attached;
      if (!co_await send(h.tag, ioskit::UsbmuxResultDict(ours ? ioskit::kResultOk
                                                              : ioskit::kResultBadDevice))) {
        co_return;
      }
      if (!ours) continue;
      // After the OK the usbmux framing is over: the connection stands for a stream to the device
      // and echoes what it gets. The port asked for is not looked at.
      std::vector<std::uint8_t> buf(options_.bufferSize);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
        if (ec) break;
        entry->received += n;
        if (auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple);
            wec) {
          break;
        }
      }
      co_return;
    } else if (type == "ReadPairRecord" || type == "SavePairRecord" || type == "DeletePairRecord") {
      auto id = ioskit::StringField(*req, "PairRecordID");
      // Pair records exist for the token's own device alone, so the ids in otherUdids get
      // kResultBadDevice too.
      if (!id.ok() || *id != udid) {
        if (!co_await send(h.tag, ioskit::UsbmuxResultDict(ioskit::kResultBadDevice))) co_return;
        continue;
      }
      Plist answer = ioskit::UsbmuxResultDict(ioskit::kResultOk);
      if (type == "ReadPairRecord") {
        // There is no record after DeletePairRecord, until a save or SetToken puts one back.
        answer = pairRecord ? Plist::Dict().set("PairRecordData", Plist::Data(*pairRecord))
                            : ioskit::UsbmuxResultDict(ioskit::kResultBadDevice);
      } else {
        const Plist* data = req->find("PairRecordData");
        // Released at the end of this branch, before the answer is sent, so it is not held across
        // the co_await.
        std::lock_guard lock(mu_);
        if (type == "DeletePairRecord") {
          entry->pairRecord.reset();
        } else if (data && data->kind == Plist::Kind::kData) {
          entry->pairRecord = data->text;
        } else {
          // A save without binary data is refused and leaves the stored record unchanged.
          answer = ioskit::UsbmuxResultDict(ioskit::kResultBadCommand);
        }
      }
      if (!co_await send(h.tag, answer)) co_return;
    } else if (type == "ReadBUID") {
      if (!co_await send(h.tag, Plist::Dict().set("BUID", Plist::String("BUID-" + token)))) {
        co_return;
      }
    } else {
      if (!co_await send(h.tag, ioskit::UsbmuxResultDict(ioskit::kResultBadCommand))) co_return;
    }
  }
}

Result<PhoneType> ParsePlatform(std::string_view name) {
  if (name == "android") return PhoneType{0};
  if (name == "ios") return PhoneType{1};
  if (name == "harmony") return PhoneType{9};
  PhoneType v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // Comparing p with the end rejects text after the number: "7" gives 7, while "7x" and an empty
  // name are errors.
  if (ec != std::errc() || p != name.data() + name.size() || name.empty()) {
    return Error("unknown platform '" + std::string(name) +
                 "' (android, ios, harmony or a number)");
  }
  return v;
}

namespace {

// The whole text must be an unsigned decimal number that fits 64 bits: "12" passes, while "-1",
// "12 " and an empty text fail. what serves to name the value in the error.
Result<std::uint64_t> parseCount(std::string_view what, std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Error("bad " + std::string(what) + " '" + std::string(text) + "'");
  }
  return v;
}

Result<Behaviour> parseBehaviour(std::string_view name) {
  // The size has to match the number of rows: a row too few would leave an entry with an empty
  // name, which an empty value would match. kRaw has no name here, and ParseTokenDef has no key
  // for its rawReply.
  static const std::array<std::pair<std::string_view, Behaviour>, 10> kNames = {{
      {"accept", Behaviour::kAccept},
      {"refuse", Behaviour::kRefuse},
      {"close-before-header", Behaviour::kCloseBeforeHeader},
      {"close-in-header", Behaviour::kCloseInHeader},
      {"close-in-body", Behaviour::kCloseInBody},
      {"oversized-body", Behaviour::kOversizedBody},
      {"invalid-protobuf", Behaviour::kInvalidProtobuf},
      {"invalid-utf8-serial", Behaviour::kInvalidUtf8Serial},
      {"unknown-fields", Behaviour::kUnknownFields},
      {"silent", Behaviour::kSilent},
  }};
  for (const auto& [n, b] : kNames) {
    if (n == name) return b;
  }
  return Error("unknown behaviour '" + std::string(name) + "'");
}

}  // namespace

// Reads TOKEN,key=value,... from left to right and stops at the first error.
// "t1,platform=ios,mode=source:1000" gives token t1 with phoneType 1, mode kSource and sourceBytes
// 1000. When a key is repeated, the later value wins; a value cannot contain a comma.
Result<std::pair<std::string, TokenConfig>> ParseTokenDef(std::string_view def) {
  const auto comma = def.find(',');
  std::string token(def.substr(0, comma));
  if (token.empty()) return Error("empty token in '" + std::string(def) + "'");
  TokenConfig cfg;
  std::string_view rest =
      comma == std::string_view::npos ? std::string_view() : def.substr(comma + 1);
  while (!rest.empty()) {
    const auto next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    // A comma at the very end leaves rest empty and is accepted, whereas an empty item between two
    // commas has no '=' and fails.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    // Splits at the first '=', so a value may contain more of them.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return Error("expected key=value, got '" + std::string(item) + "'");
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "platform") {
      auto p = ParsePlatform(value);
      if (!p.ok()) return p.error();
      cfg.phoneType = *p;
    } else if (key == "mode") {
      if (value == "echo") {
        cfg.mode = Mode::kEcho;
      } else if (value == "sink") {
        cfg.mode = Mode::kSink;
      } else if (value.starts_with("source:")) {
        auto n = parseCount("source size", value.substr(7));
        if (!n.ok()) return n.error();
        cfg.mode = Mode::kSource;
        cfg.sourceBytes = *n;
      } else if (value == "usbmux") {
        cfg.mode = Mode::kUsbmux;
      } else if (value.starts_with("push:")) {
        cfg.mode = Mode::kPushThenEcho;
        // 5 is the length of "push:", as 7 is that of "source:" above. Nothing after the colon is
        // allowed and pushes no bytes.
        cfg.pushBytes = std::string(value.substr(5));
      } else {
        return Error("unknown mode '" + std::string(value) + "'");
      }
    } else if (key == "behave") {
      auto b = parseBehaviour(value);
      if (!b.ok()) return b.error();
      cfg.behaviour = *b;
    } else if (key == "serial") {
      cfg.serial = std::string(value);
    } else if (key == "udid") {
      cfg.udid = std::string(value);
    } else if (key == "name") {
      cfg.name = std::string(value);
    } else if (key == "usbmuxid") {
      auto n = parseCount("usbmuxid", value);
      if (!n.ok()) return n.error();
      cfg.usbmuxId = static_cast<std::int64_t>(*n);
    } else if (key == "bodylen") {
      auto n = parseCount("bodylen", value);
      if (!n.ok()) return n.error();
      cfg.bodyLen = static_cast<std::size_t>(*n);
    } else {
      return Error("unknown key '" + std::string(key) + "'");
    }
  }
  return std::make_pair(std::move(token), std::move(cfg));
}

// Runs one line of the form VERB ARGUMENT and returns the answer as text, also for errors. quit is
// set by the quit command and otherwise left alone, so the caller has to initialise it.
std::string RunCommand(FarmSim& sim, std::string_view line, bool& quit) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const auto sp = line.find(' ');
  const std::string_view verb = line.substr(0, sp);
  const std::string arg(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  if (verb == "end") {
    return (sim.EndTest(arg) ? "ended " : "unknown ") + arg;
  }
  if (verb == "refuse") {
    const auto blank = arg.find(' ');
    const std::string token = arg.substr(0, blank);
    // A missing count becomes an empty text, which parseCount reports as an error. The temporary
    // string behind the view lives until the call has returned.
    auto n = parseCount("count", blank == std::string::npos ? "" : arg.substr(blank + 1));
    if (!n.ok()) return "error: " + n.error().text();
    if (!sim.RefuseNext(token, *n)) return "unknown " + token;
    return "refusing " + token + " " + std::to_string(*n);
  }
  if (verb == "silent" || verb == "reset") {
    const auto blank = arg.find(' ');
    const std::string token = arg.substr(0, blank);
    auto n = parseCount("count", blank == std::string::npos ? "" : arg.substr(blank + 1));
    if (!n.ok()) return "error: " + n.error().text();
    const bool known =
        verb == "silent" ? sim.SilentAfter(token, *n) : sim.ResetNextAfter(token, *n);
    if (!known) return "unknown " + token;
    return (verb == "silent" ? "silent " : "resetting ") + token + " after " + std::to_string(*n);
  }
  if (verb == "platform") {
    // TOKEN N P
    const auto first = arg.find(' ');
    // Without a first blank, second becomes npos as well, so the single test below covers both
    // missing parts.
    const auto second = first == std::string::npos ? first : arg.find(' ', first + 1);
    if (second == std::string::npos) return "error: usage: platform TOKEN N P";
    const std::string token = arg.substr(0, first);
    auto n = parseCount("count", arg.substr(first + 1, second - first - 1));
    if (!n.ok()) return "error: " + n.error().text();
    auto platform = ParsePlatform(arg.substr(second + 1));
    if (!platform.ok()) return "error: " + platform.error().text();
    if (!sim.PlatformAfter(token, *n, *platform)) return "unknown " + token;
    return "platform " + token + " " + std::to_string(*platform) + " after " + std::to_string(*n);
  }
  if (verb == "add") {
    auto def = ParseTokenDef(arg);
    if (!def.ok()) return "error: " + def.error().text();
    // A token that exists is configured anew and keeps its counters.
    if (Error e = sim.SetToken(def->first, def->second); !e.ok()) return "error: " + e.text();
    return "added " + def->first;
  }
  if (verb == "stats") {
    // An unknown token is not reported as such here; it shows the values of a default TokenStats.
    const TokenStats s = sim.Stats(arg);
    return "stats " + arg + " handshakes=" + std::to_string(s.handshakes) +
           " accepted=" + std::to_string(s.accepted) + " refused=" + std::to_string(s.refused) +
           " received=" + std::to_string(s.received) + " closed=" + std::to_string(s.closed) +
           " unanswered=" + std::to_string(s.unanswered) + " resets=" + std::to_string(s.resets) +
           " connects=" + std::to_string(s.connects) + " listens=" + std::to_string(s.listens);
  }
  if (verb == "detach" || verb == "attach") {
    if (!sim.SetAttached(arg, verb == "attach")) return "unknown " + arg;
    return std::string(verb) + "ed " + arg;
  }
  if (verb == "drop") return "dropped " + arg + " " + std::to_string(sim.DropListeners(arg));
  if (verb == "sink") return "sink " + arg + " " + std::to_string(sim.Stats(arg).received);
  if (verb == "port") return "port " + std::to_string(sim.port());
  if (verb == "quit") {
    quit = true;
    return "bye";
  }
  return "error: unknown command '" + std::string(verb) +
         "' (end, refuse, silent, reset, platform, detach, attach, drop, add, stats, sink, port, "
         "quit)";
}

}  // namespace zel::farmsim
