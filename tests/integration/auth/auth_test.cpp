// authConnection against the farm simulator and against a scripted socket:
// error texts, log lines, the platform it gives, and the bytes left on the
// connection.
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error_text.h"
#include "base/mask.h"
#include "base/os.h"
#include "farm_sim.h"
#include "proxy/device_listener.h"
#include "proxy/handshake.h"
#include "support/log_file.h"
#include "tracelog/log.h"

namespace zel::proxy {

namespace asio = boost::asio;
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using farmsim::Behaviour;
using farmsim::Mode;
using farmsim::TokenConfig;

// Operations return a tuple headed by the error code instead of throwing. With the || operator
// this matters: an operation that fails still counts as finished and wins the race, so an end of
// stream is seen at once instead of after the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string readFileFrom(std::size_t offset) {
  // substr throws when the offset lies beyond the end, so such an offset gives an empty string
  // instead.
  std::string all = zel::testing::ReadLog();
  return offset < all.size() ? all.substr(offset) : std::string();
}

// Lines written since offset, each without its "[timestamp]" and the blanks
// that align the level.
std::vector<std::string> linesSince(std::size_t offset) {
  // Only the first "] " ends the stamp, so brackets later in the message, as in "token=[...]
  // trace_id=", stay. A line without "] " keeps its text apart from leading blanks.
  std::vector<std::string> out;
  std::istringstream in(readFileFrom(offset));
  for (std::string line; std::getline(in, line);) {
    auto close = line.find("] ");
    if (close != std::string::npos) line = line.substr(close + 2);
    // On a line of blanks find_first_not_of gives npos, and erase then clears the whole line.
    line.erase(0, line.find_first_not_of(' '));
    out.push_back(line);
  }
  return out;
}

// Measured through the same reader as readFileFrom, so the result can be handed back to it as an
// offset. Take it just before the step under test.
std::size_t logSize() {
  return readFileFrom(0).size();
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would find a match at every position
// and not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs one handshake on the test thread's io_context; bounded.
Result<PhoneType> runAuth(asio::io_context& io, const std::string& remoteAddr,
                          const std::string& token, const Context& ctx, tcp::socket& conn,
                          std::chrono::milliseconds timeout) {
  // Stays empty until the coroutine ends, which tells a handshake that hung from one that returned
  // an error.
  std::optional<Result<PhoneType>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await authConnection(ctx, remoteAddr, token, conn, timeout));
      },
      [&](std::exception_ptr ep) {
        // An exception becomes an ordinary error, so the calling test fails on a readable text
        // rather than on a throw out of run_for.
        if (ep) result.emplace(Error("authConnection threw"));
      });
  // An earlier run that ran out of work leaves the io_context stopped, and run_for would then
  // return at once. The tests share one context over many handshakes, so it has to be restarted
  // before each.
  io.restart();
  // Returns as soon as no work is left. The 10 s are only a backstop above the longest handshake
  // timeout used here, 3000 ms.
  io.run_for(10s);
  if (!result) return Error("authConnection did not finish within 10 s");
  return *result;
}

// Reads exactly n bytes, or what arrived before the end, an error or 3 s.
std::string readBytes(asio::io_context& io, tcp::socket& conn, std::size_t n) {
  // The buffer has its full size from the start because async_read completes when the buffer is
  // full; the unused tail is cut off at the end.
  std::string got(n, '\0');
  std::size_t have = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 3s);
        auto r =
            co_await (asio::async_read(conn, asio::buffer(got), kTuple) || t.async_wait(kTuple));
        // Index 0 means the read finished before the timer. Its count is valid beside an error
        // too, so 4 bytes followed by an end of stream give 4. When the timer wins, have stays 0
        // and the result is empty.
        if (r.index() == 0) have = std::get<1>(std::get<0>(r));
      },
      asio::detached);
  io.restart();
  io.run_for(5s);
  got.resize(have);
  return got;
}

// googletest builds a new fixture for each test, so simulator and io_context are fresh, while the
// log is shared by the suite. Tests therefore compare only the lines behind an offset they took
// themselves.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    IgnoreBrokenPipe();
    tracelog::initLog();
  }

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs. The port is asked for
    // only after the start has succeeded.
    ASSERT_TRUE(sim_.start().ok());
    addr_ = "127.0.0.1:" + std::to_string(sim_.port());
  }
  void TearDown() override { sim_.stop(); }

  // A blocking connect, which needs no running io_context and throws on failure. The socket
  // belongs to io_, so it must be gone before the fixture is.
  tcp::socket dial() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), sim_.port()));
    return s;
  }

  asio::io_context io_;
  farmsim::FarmSim sim_;
  std::string addr_;
};

// Both numbers are big-endian: Cmd in bytes 0 to 3, BodyLen in 4 to 7, and the last eight bytes
// stay zero. Cmd 200 gives 00 00 00 C8. The length is unsigned so that a case can pass 0xFFFFFFFF,
// which the receiver reads as -1.
std::string frameHeader(std::int32_t cmd, std::uint32_t bodyLen) {
  std::string h(16, '\0');
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>(static_cast<std::uint32_t>(cmd) >> (24 - 8 * i));
    h[4 + i] = static_cast<char>(bodyLen >> (24 - 8 * i));
  }
  return h;
}

// One row of the table in RemoteReplies: what the simulator is told to do, then what the handshake
// must return, log and leave behind. The last two members have defaults, so most rows stop at
// unread.
struct ReplyCase {
  const char* name;
  TokenConfig remote;
  std::string error;               // "" for success
  PhoneType platform;              // given on success
  std::vector<std::string> lines;  // after the "start to auth" line; {id} is the trace id
  // An empty string skips the check; it does not assert that nothing is left.
  std::string unread;              // bytes still on the connection afterwards
  std::chrono::milliseconds timeout = 3000ms;
  // Ends the test after the token is configured and before the handshake, so that a token the farm
  // knows is refused.
  bool endTest = false;
};

TokenConfig cfg(Behaviour b, PhoneType p = 0) {
  TokenConfig c;
  c.behaviour = b;
  c.phoneType = p;
  return c;
}
// Leaves the behaviour at its default, which accepts. A bodyLen above 0 asks for a reply body
// padded to that size; with 0 the body holds just the fields that are set.
TokenConfig accept(PhoneType p, std::string serial = {}, std::size_t bodyLen = 0) {
  TokenConfig c;
  c.phoneType = p;
  c.serial = std::move(serial);
  c.bodyLen = bodyLen;
  return c;
}
// The bytes replace the whole reply, header included, which allows lengths that do not match what
// follows.
TokenConfig raw(std::string bytes) {
  TokenConfig c;
  c.behaviour = Behaviour::kRaw;
  c.rawReply = std::move(bytes);
  return c;
}
// The bytes follow an accepted reply directly, so a handshake that read ahead would swallow some
// of them.
TokenConfig push(std::string bytes) {
  TokenConfig c;
  c.mode = Mode::kPushThenEcho;
  c.pushBytes = std::move(bytes);
  return c;
}

const std::string kUtf8Complaint =
    "a string field of pbtrelvanix.TcpAuthResp contains invalid UTF-8";

// Start of the returned error when no full header arrives. The log line for the same failure has a
// shorter text, so the table spells that out separately.
const std::string kHeadErr =
    "read auth resp head buf failed, token invalid or test may already finished: ";

TEST_F(AuthTest, RemoteReplies) {
  const std::string pad96(96, 'p');
  // The letter p is 0x70, so this is the log's hex form of 96 padding bytes. With 08 09 for the
  // platform and 7a 60 as tag and length (0x60 is 96) the body comes to 2 + 2 + 96 = 100 bytes,
  // the largest length accepted.
  const std::string hex96 = [] {
    std::string s;
    for (int i = 0; i < 96; ++i) s += "70";
    return s;
  }();
  // The received body is logged in hex before it is parsed, so a body that fails to parse still
  // has its INFO line. In 0803 12055345522d31 the first pair is platform 3, then come tag, length
  // 5 and "SER-1". A length outside the limit is refused before any body byte is read: for 101 the
  // whole body, 2 + 99 bytes, is still on the connection. In the last timeout case the header
  // announces 10 bytes and 3 come.
  const std::vector<ReplyCase> cases = {
      {"accepted without body",
       accept(0),
       "",
       0,
       {"INFO Listener receive body buf  trace_id={id}", "INFO auth ok trace_id={id}"},
       ""},
      {"accepted with body",
       accept(3, "SER-1"),
       "",
       3,
       {"INFO Listener receive body buf 080312055345522d31 trace_id={id}",
        "INFO auth ok trace_id={id}"},
       ""},
      {"BodyLen 100 is read in full",
       accept(9, "", 100),
       "",
       9,
       {"INFO Listener receive body buf 08097a60" + hex96 + " trace_id={id}",
        "INFO auth ok trace_id={id}"},
       ""},
      {"BodyLen 101 is refused unread",
       cfg(Behaviour::kOversizedBody),
       "invalid body len",
       0,
       {"ERROR invalid body len [101] in auth resp trace_id={id}"},
       "\x7A\x63" + std::string(99, 'p')},
      {"BodyLen -1",
       raw(frameHeader(200, 0xFFFFFFFF) + "tail"),
       "invalid body len",
       0,
       {"ERROR invalid body len [-1] in auth resp trace_id={id}"},
       "tail"},
      {"refused with a body announced",
       cfg(Behaviour::kRefuse),
       "auth failed, test may have already finished",
       0,
       {"ERROR auth failed,resp:403 trace_id={id}"},
       std::string(farmsim::kRefusalBody)},
      {"ended test",
       accept(1),
       "auth failed, test may have already finished",
       0,
       {"ERROR auth failed,resp:410 trace_id={id}"},
       "",
       3000ms,
       true},
      {"close before header",
       cfg(Behaviour::kCloseBeforeHeader),
       kHeadErr + "EOF",
       0,
       {"ERROR read auth resp head buf failed:EOF"},
       ""},
      {"close inside header",
       cfg(Behaviour::kCloseInHeader),
       kHeadErr + "unexpected EOF",
       0,
       {"ERROR read auth resp head buf failed:unexpected EOF"},
       ""},
      {"close inside body",
       cfg(Behaviour::kCloseInBody),
       "ready auth body failed: unexpected EOF",
       0,
       {"ERROR ready auth body failed:unexpected EOF trace_id={id}"},
       ""},
      {"body that is not protobuf",
       cfg(Behaviour::kInvalidProtobuf),
       "unmarshal auth resp body err: proto: cannot parse invalid wire-format data",
       0,
       {"INFO Listener receive body buf 120541 trace_id={id}",
        "WARN unmarshal auth resp body failed:proto: cannot parse invalid wire-format data "
        "trace_id={id}"},
       ""},
      {"serial not UTF-8",
       cfg(Behaviour::kInvalidUtf8Serial, 1),
       "unmarshal auth resp body err: proto: " + kUtf8Complaint,
       0,
       {"INFO Listener receive body buf 08011203c328ff trace_id={id}",
        "WARN unmarshal auth resp body failed:proto: " + kUtf8Complaint + " trace_id={id}"},
       ""},
      {"unknown fields are skipped",
       cfg(Behaviour::kUnknownFields, 3),
       "",
       3,
       {"INFO Listener receive body buf 0803382a6203616263a50601020304 trace_id={id}",
        "INFO auth ok trace_id={id}"},
       ""},
      {"phoneType 1",
       accept(1),
       "",
       1,
       {"INFO Listener receive body buf 0801 trace_id={id}", "INFO auth ok trace_id={id}"},
       ""},
      {"phoneType 9",
       accept(9),
       "",
       9,
       {"INFO Listener receive body buf 0809 trace_id={id}", "INFO auth ok trace_id={id}"},
       ""},
      {"phoneType 42 kept as its number",
       accept(42),
       "",
       42,
       {"INFO Listener receive body buf 082a trace_id={id}", "INFO auth ok trace_id={id}"},
       ""},
      {"silent remote",
       cfg(Behaviour::kSilent),
       kHeadErr + "timeout after 200 ms",
       0,
       {"ERROR read auth resp head buf failed:timeout after 200 ms"},
       "",
       200ms},
      {"body that never completes",
       raw(frameHeader(200, 10) + "abc"),
       "ready auth body failed: timeout after 200 ms",
       0,
       {"ERROR ready auth body failed:timeout after 200 ms trace_id={id}"},
       "",
       200ms},
      {"bytes behind the reply stay unread",
       push("DEVICE-STREAM"),
       "",
       0,
       {"INFO Listener receive body buf  trace_id={id}", "INFO auth ok trace_id={id}"},
       "DEVICE-STREAM"},
  };

  std::vector<std::string> tokens;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token of its own keeps one case's settings from reaching the next. All are kept for the
    // search through the log at the end.
    const std::string token = "tok-" + std::to_string(++n) + "-0123456789-secret";
    tokens.push_back(token);
    ASSERT_TRUE(sim_.SetToken(token, c.remote).ok());
    if (c.endTest) {
      ASSERT_TRUE(sim_.EndTest(token));
    }
    const std::string id = "trace-" + std::to_string(n);
    const Context ctx = Context().WithValue(kTraceIdKey, id);

    tcp::socket conn = dial();
    // Taken after dialling and directly before the handshake, so only the handshake's own lines
    // are compared.
    const std::size_t before = logSize();

    auto got = runAuth(io_, addr_, token, ctx, conn, c.timeout);

    // Success is mapped to the empty string, so one comparison covers both outcomes and shows an
    // unexpected error's text.
    EXPECT_EQ(got.ok() ? std::string() : got.error().text(), c.error);
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.platform);
    }
    // The handshake leaves closing to its caller, on failure too; the unread bytes are fetched
    // from this same socket below.
    EXPECT_TRUE(conn.is_open());
    std::vector<std::string> want = {"INFO start to auth remoteAddr=[" + addr_ + "],token=[" +
                                     MaskToken(token) + "] trace_id={id}"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // Lines without the placeholder, such as those for a failed header read, pass through
    // unchanged: they carry no trace id.
    for (auto& w : want) w = replaceAll(w, "{id}", id);
    EXPECT_EQ(linesSince(before), want);
    if (!c.unread.empty()) {
      EXPECT_EQ(readBytes(io_, conn, c.unread.size()), c.unread);
    }
  }

  // Searches the log from its start, not from the last offset, so a raw token written by any of
  // the cases is found.
  const std::string log = readFileFrom(0);
  for (const auto& t : tokens) EXPECT_EQ(log.find(t), std::string::npos) << t;
}

// A connected pair on the test's io_context: conn for authConnection, peer
// scripted by the test.
struct Pair {
  // The order matters on a single thread: connect completes against the listen queue, and accept
  // then picks the connection up. The other way round accept would block for good. Port 0 lets the
  // system choose a free one.
  explicit Pair(asio::io_context& io) : conn(io), peer(io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    conn.connect(acc.local_endpoint());
    peer = acc.accept();
  }
  tcp::socket conn;
  tcp::socket peer;
};

TEST_F(AuthTest, RequestFrameBytes) {
  // Cmd 0, BodyLen, ServerSeq 0 and ClientSeq 0, then the body: the token
  // (left out when empty), the name "zel" and version 1.
  const std::string nameAndVersion("\x12\x03zel\x18\x01", 7);
  struct Case {
    const char* token;
    std::string want;
  };
  // With "abc" the body is 2 + 3 + 7 = 12 bytes: tag and length, the token, then the fixed rest.
  // An empty token drops its tag as well, which leaves 7.
  const Case cases[] = {
      {"abc", frameHeader(0, 12) + std::string("\x0A\x03", 2) + "abc" + nameAndVersion},
      {"", frameHeader(0, 7) + nameAndVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Pair p(io_);
    // The peer takes the request, looks for any byte beyond it, then ends
    // the stream so that the handshake fails at the header.
    std::string got(c.want.size(), '\0');
    std::size_t have = 0, extra = 0;
    // Only queued here; it runs inside runAuth, which drives the same io_context. runAuth goes on
    // until both sides are done, so have and extra are final when it returns.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io_, 3s);
          auto r = co_await (asio::async_read(p.peer, asio::buffer(got), kTuple) ||
                             t.async_wait(kTuple));
          if (r.index() == 0) have = std::get<1>(std::get<0>(r));
          std::array<std::uint8_t, 64> more;
          // The wait for surplus bytes must end before the peer closes its side. 200 ms without a
          // byte count as none, well inside the handshake's 3000 ms.
          t.expires_after(200ms);
          auto m =
              co_await (p.peer.async_read_some(asio::buffer(more), kTuple) || t.async_wait(kTuple));
          if (m.index() == 0) extra = std::get<1>(std::get<0>(m));
          p.peer.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    // The address is only text for the log here: the handshake uses the connected socket it is
    // given and does not dial.
    auto r = runAuth(io_, "127.0.0.1:1", c.token, Context(), p.conn, 3000ms);
    EXPECT_EQ(r.error().text(), kHeadErr + "EOF");
    // Cut to what arrived, so a request that is too short shows as such instead of being padded
    // with zeros.
    got.resize(have);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(extra, 0u);
  }
}

TEST_F(AuthTest, TokenThatIsNotUtf8IsNeverSent) {
  Pair p(io_);
  // The bytes FF and FE occur nowhere in valid UTF-8. The hyphen also ends the second hex escape,
  // which would otherwise take in the digits behind it.
  const std::string token("tok-\xFF\xFE-0123456789");
  const Context ctx = Context().WithValue(kTraceIdKey, std::string("trace-utf8"));
  const std::size_t before = logSize();
  auto got = runAuth(io_, "127.0.0.1:1", token, ctx, p.conn, 3000ms);
  EXPECT_EQ(got.error().text(),
            "marshal auth req failed: proto: a string field of pbtrelvanix.TcpAuthReq contains "
            "invalid UTF-8");
  const std::vector<std::string> want = {
      "INFO start to auth remoteAddr=[127.0.0.1:1],token=[" + MaskToken(token) +
          "] trace_id=trace-utf8",
      "ERROR marshal auth req failed:proto: a string field of pbtrelvanix.TcpAuthReq contains "
      "invalid UTF-8 trace_id=trace-utf8"};
  EXPECT_EQ(linesSince(before), want);
  // Ends the stream so that the read below returns at once instead of waiting out its 3 s. A byte
  // sent earlier would still arrive before the end.
  p.conn.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readBytes(io_, p.peer, 1), "");  // end of stream, no byte sent
}

TEST_F(AuthTest, SendFailureIsAPlainErrorLine) {
  Pair p(io_);
  p.conn.shutdown(tcp::socket::shutdown_send);  // every write now fails
  const std::size_t before = logSize();
  auto got = runAuth(io_, "127.0.0.1:1", "tok-send-0123456789-secret",
                     Context().WithValue(kTraceIdKey, std::string("t")), p.conn, 3000ms);
  // Linux refuses the write with EPIPE, Windows with WSAESHUTDOWN.
#ifdef _WIN32
  const boost::system::error_code refused = asio::error::shut_down;
#else
  const boost::system::error_code refused = asio::error::broken_pipe;
#endif
  EXPECT_EQ(got.error().text(),
            "send token failed, test may already finished: " + ErrorCodeText(refused));
  auto lines = linesSince(before);
  // Fatal, because the next check indexes the second line.
  ASSERT_EQ(lines.size(), 2u);
  // The context carries the trace id "t", yet this line ends with the error text, unlike the
  // marshal error above.
  EXPECT_EQ(lines[1], "ERROR send token failed:" + ErrorCodeText(refused));
  EXPECT_EQ(readFileFrom(0).find("tok-send-0123456789-secret"), std::string::npos);
}

TEST(DeviceListenerRecord, LocalSerialAndDisplayNameFollowPhoneType) {
  struct Case {
    PhoneType phoneType;
    bool iosRecord;
    std::string serial;
    std::string display;
  };
  // Only types 1 and 9 have display names of their own; 0, 3 and the unknown 42 fall back to
  // Android. Type 1 has an empty local serial, both without a remote record and with one that
  // holds nothing but a token.
  const Case cases[] = {
      {0, false, "127.0.0.1:0", "Android"},  // before the first handshake
      {42, false, "127.0.0.1:0", "Android"},
      {3, false, "127.0.0.1:0", "Android"},
      {9, false, "127.0.0.1:0", "HarmonyOSNext"},
      {1, true, "", "iOS"},
      {1, false, "", "iOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phoneType);
    auto l = DeviceListener::NewDeviceListener("10.0.0.1:7000", "tok", c.phoneType);
    EXPECT_EQ(l->Platform, c.phoneType);
    EXPECT_EQ(l->RemoteAddr, "10.0.0.1:7000");
    EXPECT_EQ(l->Token, "tok");
    EXPECT_EQ(l->Listener, nullptr);
    EXPECT_EQ(l->IosRemote, nullptr);
    if (c.iosRecord) {
      l->IosRemote = std::make_shared<IosRemoteDevice>();
      l->IosRemote->Token = "tok";
    }
    EXPECT_EQ(l->GetLocalSerial(), c.serial);
    EXPECT_EQ(l->GetPhoneType(), c.display);
  }
  auto port = DeviceListener::NewDeviceListener("h:1", "t");
  EXPECT_EQ(port->Platform, 0);  // before any handshake
  // The serial is built when asked for, so a port set after construction shows in it.
  port->LocalPort = 50001;
  EXPECT_EQ(port->GetLocalSerial(), "127.0.0.1:50001");
}

}  // namespace
}  // namespace zel::proxy
