// The debug router with Android-style port listeners against the farm
// simulator: linking and its failures, the rows, unlinking, and the trace
// ids of a device's tasks. The liveness watch is in watch_test.cpp.
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "base/mask.h"
#include "net_helpers.h"
#include "proxy_fixture.h"

namespace zel::proxy::testing {
namespace {

using farmsim::Behaviour;

// A stored token asked for again: the same address answers from the table
// without dialling; another address is refused, naming the linked address
// and how to unlink, and the link stays as it was and keeps relaying.
TEST_F(RouterTest, ReLinkOfAStoredToken) {
  const std::string token = Token("relink");
  AddToken(token, Platform(kPhoneHarmonyOSNext));
  const auto first = Link(token);
  // The probe and the watch's first check are done.
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats(token).accepted == 2; }));
  // Taken only after both expected connections have reached the farm. Read any earlier, the count
  // could still grow by the watch's first check, and the equality further down would fail with
  // nothing wrong in the re-link.
  const auto connections = sim_.Connections();

  auto again = router().StartDebug(TraceCtx("again"), addr_, token);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->LocalSerial, first.LocalSerial);
  EXPECT_EQ(again->RemoteAddr, addr_);
  EXPECT_EQ(again->Type, kPhoneHarmonyOSNext);
  EXPECT_EQ(again->Token, token);

  // Nothing accepts connections at this address, so a dial to it would come back as a connection
  // error. Getting the exact refusal text instead shows that the table is consulted before any
  // dial.
  RefusingPort elsewhere;
  LogMark mark;
  auto moved = router().StartDebug(TraceCtx("moved"), elsewhere.addr(), token);
  ASSERT_FALSE(moved.ok());
  const std::string refusal = "token " + MaskToken(token) + " is already linked to " + addr_ +
                              "; to link it to " + elsewhere.addr() +
                              ", unlink it first with `zel disconnect <token>`";
  EXPECT_EQ(moved.error().text(), refusal);
  EXPECT_EQ(moved.error().text().find(token), std::string::npos) << "the token in clear";
  // Comparing with a one-element list asks for two things at once: a single matching line since
  // the mark, and that line's full text, with the trace id of the refused request and not that of
  // the first link.
  EXPECT_EQ(mark.Matching({"already linked"}),
            std::vector<std::string>{"ERROR " + refusal + " trace_id=moved"});
  // This also covers the repeat at the linked address: a fresh probe there would have raised the
  // farm's count.
  EXPECT_EQ(sim_.Connections(), connections) << "nothing was dialled";

  auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RemoteAddr, addr_);
  EXPECT_EQ(rows[0].LocalSerial, first.LocalSerial);
  // Still the one watch and the one accept loop of the first link; neither of the two later
  // requests may add a task.
  EXPECT_EQ(router().runningDeviceTasks(), 2);
  Client c = Client::Dial(PortOf(first));
  EXPECT_TRUE(Echoes(c, "still the first link"));
}

// The rows carry the platform number of the handshake (the names are the
// API's business) and the full token.
TEST_F(RouterTest, RowsCarryThePlatformNumberAndTheToken) {
  const std::vector<PhoneType> cases = {0, 2, 9, 42};
  // Keyed by token because the test assumes no order for the rows that the router lists.
  std::map<std::string, PhoneType> typeByToken;
  std::set<std::string> serials;
  for (PhoneType type : cases) {
    SCOPED_TRACE(type);
    const std::string token = Token("platform-" + std::to_string(type));
    AddToken(token, Platform(type));
    const auto row = Link(token);
    EXPECT_EQ(row.Type, type);
    EXPECT_EQ(row.RemoteAddr, addr_);
    EXPECT_EQ(row.Token, token);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: the local serial is a loopback address followed by the port.
    EXPECT_EQ(row.LocalSerial.rfind("127.0.0.1:", 0), 0u) << row.LocalSerial;
    EXPECT_GT(PortOf(row), 0);
    serials.insert(row.LocalSerial);
    typeByToken[token] = type;
  }
  // The set drops duplicates, so two devices sharing a port would leave three serials for the four
  // cases.
  EXPECT_EQ(serials.size(), cases.size()) << "every device gets a port of its own";

  const auto rows = router().RangeDeviceListener();
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    // Checked before the look-up below, because operator[] would insert an unknown token with type
    // 0, and 0 is one of the valid cases: a wrong token could then pass as a match.
    ASSERT_TRUE(typeByToken.count(row.Token)) << "full token in the row: " << row.Token;
    EXPECT_EQ(row.Type, typeByToken[row.Token]);
    EXPECT_EQ(row.RemoteAddr, addr_);
    EXPECT_TRUE(serials.count(row.LocalSerial));
  }
}

// A link that fails at any step returns the error, stores nothing, closes
// its probe and leaves no task behind.
TEST_F(RouterTest, FailedLinksLeaveNothingBehind) {
  RefusingPort nowhere;
  const std::string known = Token("known");
  AddToken(known, Platform(kPhoneAndroid));
  const std::string silent = Token("silent");
  auto silentCfg = Platform(kPhoneAndroid);
  silentCfg.behaviour = Behaviour::kSilent;
  AddToken(silent, silentCfg);

  // Short, for the silent remote's row.
  opts_.authTimeout = 500ms;
  int listenCalls = 0;
  // The hook stays in place for all the cases, but only a link that has passed the dial and the
  // handshake gets as far as allocating a port, so the earlier cases fail with their own errors
  // first.
  opts_.listenHook = [&](const std::string& address) {
    ++listenCalls;
    return Error(fmt::format("listen tcp {}: injected failure {}", address, listenCalls));
  };
  struct Case {
    const char* name;
    std::string addr;
    std::string token;
    // The error is compared as a whole, while the log line below only has to occur within one
    // logged line.
    std::string error;
    std::string line;  // logged by the router or the handshake
  };
  // Each case gets further into the link than the one before or fails later in the same step: the
  // dial, the handshake's refusal, the handshake's timeout, then the port. The port case has to
  // stay last, because the check after the loop reads the counter that the last case leaves.
  const std::vector<Case> cases = {
      {"unreachable", nowhere.addr(), known,
       "dial tcp " + nowhere.addr() + ": connect: " + SystemText(asio::error::connection_refused),
       "ERROR Listener dial dest addr err= dial tcp " + nowhere.addr() +
           ": connect: " + SystemText(asio::error::connection_refused) + " trace_id=t"},
      {"unknown token", addr_, Token("unknown"), "auth failed, test may have already finished",
       "ERROR auth failed,resp:401 trace_id=t"},
      {"silent remote", addr_, silent,
       "read auth resp head buf failed, token invalid or test may already finished: timeout after "
       "500 ms",
       "ERROR read auth resp head buf failed:timeout after 500 ms"},
      {"no free port", addr_, known,
       "alloc free conn failed: listen tcp 127.0.0.1:0: injected failure 10",
       "INFO start debug in android router trace_id=t"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogMark mark;
    // Starts the numbering afresh for each case. In the port case the hook then counts from 1 to
    // 10, and the expected "injected failure 10" shows that the error of the last try is the one
    // returned.
    listenCalls = 0;
    auto row = router().StartDebug(TraceCtx("t"), tc.addr, tc.token);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().text(), tc.error);
    EXPECT_EQ(mark.Count({tc.line}), 1u) << tc.line;
    EXPECT_EQ(mark.Count({"assign port ok"}), 0u);
    EXPECT_TRUE(router().RangeDeviceListener().empty());
    EXPECT_EQ(router().runningDeviceTasks(), 0);
    // Waited for, unlike the checks above, because the farm sees the close of its end of the
    // connection only some time after StartDebug has returned.
    EXPECT_TRUE(WaitFor([&] { return sim_.OpenConnections() == 0; })) << "the probe is closed";
  }
  EXPECT_EQ(listenCalls, 10) << "ten tries at allocating a port";
}

// The link and the unlink carry different trace ids so that the log tells the two clears apart:
// the request's lines end in trace-unlink, those of the device's own task in trace-link.
TEST_F(RouterTest, UnlinkAnswersTheDeviceAndASecondClearOnlyLogs) {
  const std::string token = Token("unlink");
  AddToken(token, Platform(kPhoneHarmonyOSNext));
  const auto row = Link(token, TraceCtx("trace-link"));
  const std::string port = std::to_string(PortOf(row));
  LogMark mark;

  auto cleared = router().ClearAllDeviceListener(TraceCtx("trace-unlink"), token);
  ASSERT_TRUE(cleared.ok()) << cleared.error().text();
  EXPECT_EQ(cleared->first, row.LocalSerial);
  EXPECT_EQ(cleared->second, kPhoneHarmonyOSNext);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  // Tried without waiting: the port must be closed by the time the clear returns, not when the
  // accept loop gets round to ending.
  EXPECT_FALSE(Client::Dial(PortOf(row)).valid()) << "the port is closed at once";

  // The accept loop ends and the listener task clears a second time; the
  // watch ended with the unlink.
  ASSERT_TRUE(NoDeviceTasks());
  // Left open after "trace_id=" so that the same text, completed with either id, counts each clear
  // separately.
  const std::string clean = "INFO start to clean listener,remoteAddr=[" + addr_ +
                            "],token=[****5b1d],ios=[<nil>] trace_id=";
  EXPECT_EQ(mark.Count({clean + "trace-unlink"}), 1u);
  // The first close succeeds and logs a nil error; the second, below, meets a listener that is
  // already closed and logs that as its error.
  EXPECT_EQ(mark.Count({"INFO close device listener err:<nil> trace_id=trace-unlink"}), 1u);
  EXPECT_EQ(mark.Count({"ERROR accept connection failed:accept tcp 127.0.0.1:" + port +
                        ": use of closed network connection trace_id=trace-link"}),
            1u);
  EXPECT_EQ(mark.Count({clean + "trace-link"}), 1u);
  EXPECT_EQ(mark.Count({"INFO close device listener err:close tcp 127.0.0.1:" + port +
                        ": use of closed network connection trace_id=trace-link"}),
            1u);

  // A new request for a token that has left the table fails, whereas the listener task's own
  // repeat was merely logged.
  auto unknown = router().ClearAllDeviceListener(TraceCtx("x"), token);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "no such remote device '" + token + "'");
}

TEST_F(RouterTest, UnlinkAllClearsEveryDeviceAndAnEmptyTableQuietly) {
  std::vector<int> ports;
  for (const char* name : {"all-a", "all-b"}) {
    const std::string token = Token(name);
    AddToken(token, Platform(kPhoneAndroid));
    // The ports are kept here because the rows that hold them are gone after the clear, and each
    // port is dialled then to see that it is closed.
    ports.push_back(PortOf(Link(token)));
  }
  auto all = router().ClearAllDeviceListener(TraceCtx("all"), "");
  ASSERT_TRUE(all.ok());
  // One call has cleared two devices, so the answer names neither: no serial, and platform 0.
  EXPECT_EQ(all->first, "");
  EXPECT_EQ(all->second, 0);
  EXPECT_TRUE(router().RangeDeviceListener().empty());
  for (int port : ports) EXPECT_FALSE(Client::Dial(port).valid()) << port;
  ASSERT_TRUE(NoDeviceTasks()) << "the watches end with their devices";

  LogMark mark;
  auto none = router().ClearAllDeviceListener(TraceCtx("none"), "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->first, "");
  EXPECT_EQ(none->second, 0);
  // This request itself must log nothing.
  EXPECT_EQ(mark.Count({"trace_id=none"}), 0u);
  EXPECT_FALSE(router().CloseUsbmuxdListener().has_value())
      << "no usbmux endpoint without an iOS link";
}

// Both callers must succeed with the same serial, whichever stores its listener first. The row
// count, the task count and the echo then show that the other attempt left no second device or
// task and did not harm the stored one.
TEST_F(RouterTest, SimultaneousLinksOfOneTokenStoreOneListener) {
  const std::string token = Token("race");
  AddToken(token, Platform(kPhoneAndroid));
  router();  // made before the threads start
  std::promise<void> go;
  // Shared, because both threads wait on the same signal and a plain future can be waited for
  // through one owner only.
  std::shared_future<void> start = go.get_future().share();
  auto link = [&] {
    start.wait();
    return router().StartDebug(TraceCtx("race"), addr_, token);
  };
  // The async policy is needed: with the default one the library may defer each call until its
  // get(), and the links would then run one after the other without ever competing.
  auto a = std::async(std::launch::async, link);
  auto b = std::async(std::launch::async, link);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->LocalSerial, rb->LocalSerial);
  ASSERT_EQ(router().RangeDeviceListener().size(), 1u);
  EXPECT_EQ(router().runningDeviceTasks(), 2) << "one watch and one accept loop";
  Client c = Client::Dial(PortOf(ra.value()));
  EXPECT_TRUE(Echoes(c, "one device"));
}

}  // namespace
}  // namespace zel::proxy::testing
