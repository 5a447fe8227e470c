// FarmSim: a stand-in for the device farm's debug endpoint, on 127.0.0.1.
//
// Every accepted connection starts with the token handshake: the simulator
// reads the request frame (16-byte header, TcpAuthReq body), looks the token
// up and answers as that token is configured. Afterwards the connection plays
// a device's debug stream in one of the modes below.
//
// Answers:
//   unknown token                Cmd 401, no body, then the connection is closed
//   token whose test has ended   Cmd 410, no body, then closed
//   accepted                     Cmd 200, TcpAuthResp{phoneType, serial}
// "Closed" always means: shut down our sending side, then read and drop until
// the peer closes, so that no reset ever discards bytes the peer still has to
// read.
//
// Threads: start() runs the io_context on its own thread(s); stop() closes
// every connection and joins them (never call it from a connection's own
// handler: it would join itself). Every public method is thread-safe, and
// statistics stay readable after stop(). A FarmSim is started at most once.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/phone_type.h"
#include "ioskit/plist.h"

namespace zel::farmsim {

namespace asio = boost::asio;

// What an accepted connection does after the reply frame.
enum class Mode {
  kEcho,          // writes back everything it reads
  kSink,          // reads and counts, writes nothing
  kSource,        // writes sourceBytes bytes (byte k of the stream is k % 251), then ends its
                  // sending side and counts what it still reads until the peer closes
  kPushThenEcho,  // pushBytes go out in the same write as the reply frame, then echo
  kUsbmux,        // plays the farm's usbmux daemon for one device (see below)
};

// kUsbmux: after the handshake the connection speaks the usbmux protocol
// (property lists) for the token's one device, remote id usbmuxId, serial
// udid: ListDevices; Listen (Result 0, an Attached while the device is
// attached, then Attached/Detached as SetAttached changes it, until the peer
// closes or DropListeners); Connect to the device at any port (Result 0,
// then echo; another id, or a detached device: Result 2); ReadPairRecord,
// SavePairRecord, DeletePairRecord for the udid (Result 2 for another id or
// no record); ReadBUID ("BUID-" and the token); anything else Result 1.
// Several requests may share a connection until Listen or a Connect.

// How the handshake is answered. Everything but kAccept and kUnknownFields is
// a misbehaviour for tests; after one of them the connection carries no data.
enum class Behaviour {
  kAccept,             // Cmd 200 and the reply body, then the mode
  kRefuse,             // Cmd 403 announcing kRefusalBody, which follows; then closed
  kCloseBeforeHeader,  // closed without a reply byte
  kCloseInHeader,      // the first 8 bytes of a Cmd 200 header, then closed
  kCloseInBody,        // a Cmd 200 header announcing 20 bytes, 5 of them, then closed
  kOversizedBody,      // Cmd 200 announcing 101 bytes (or bodyLen when above 100), which follow
  kInvalidProtobuf,    // Cmd 200 with a 3-byte body that is not a valid encoding
  kInvalidUtf8Serial,  // Cmd 200, reply body whose serial is not UTF-8
  kUnknownFields,      // Cmd 200, reply body plus field numbers zel does not know; then the mode
  kSilent,             // reads the request and never answers; held open until the peer closes
  kRaw,                // rawReply verbatim, then held open until the peer closes (library only)
};

inline constexpr std::int32_t kCmdAccepted = 200;
inline constexpr std::int32_t kCmdRefused = 403;
inline constexpr std::int32_t kCmdUnknownToken = 401;
inline constexpr std::int32_t kCmdTestEnded = 410;
inline constexpr std::string_view kRefusalBody = "token refused by farmsim";

struct TokenConfig {
  PhoneType phoneType = 0;  // TcpAuthResp.phoneType; any number
  std::string serial;       // TcpAuthResp.serial (raw bytes; kInvalidUtf8Serial overrides)
  // When not 0, the reply body is padded with an unknown field to exactly
  // this many bytes (kAccept, kUnknownFields, kOversizedBody).
  std::size_t bodyLen = 0;
  Mode mode = Mode::kEcho;
  std::uint64_t sourceBytes = 0;  // kSource
  std::string pushBytes;          // kPushThenEcho
  Behaviour behaviour = Behaviour::kAccept;
  std::string rawReply;       // kRaw
  std::string udid;           // kUsbmux: the device's SerialNumber; empty: "UDID-" and the token
  std::string name;           // kUsbmux: DeviceName among its properties, when not empty
  std::int64_t usbmuxId = 1;  // kUsbmux: the device's id on this daemon
  // kUsbmux, library only: the device's Properties exactly as sent instead
  // of the usual ones (a daemon with a bad entry).
  std::optional<ioskit::Plist> properties;
  // kUsbmux, library only: devices the daemon reports besides the token's
  // own, by UDID, with remote ids usbmuxId+1, +2, ...: listed after it, and
  // announced on Listen after it (a daemon that offers more than it rents).
  std::vector<std::string> otherUdids;
};

struct TokenStats {
  std::uint64_t handshakes = 0;  // requests that named this token
  std::uint64_t accepted = 0;  // answered Cmd 200 and went on to the mode (kAccept, kUnknownFields)
  std::uint64_t refused = 0;   // answered 401/403/410
  std::uint64_t received = 0;  // bytes read after the handshake, in every mode
  std::uint64_t closed = 0;    // connections of this token that have ended
  std::uint64_t unanswered = 0;  // handshakes left unanswered by SilentAfter
  std::uint64_t resets = 0;      // connections reset by ResetNextAfter
  std::uint64_t connects = 0;    // kUsbmux: Connect requests, whatever their answer
  std::uint64_t listens = 0;     // kUsbmux: Listen requests
};

struct Options {
  std::uint16_t port = 0;               // 0: the system picks one
  std::size_t bufferSize = 128 * 1024;  // per connection and direction, bytes
  int threads = 1;                      // threads running the io_context
};

class FarmSim {
 public:
  explicit FarmSim(Options options = {});
  ~FarmSim();  // stop()
  FarmSim(const FarmSim&) = delete;
  FarmSim& operator=(const FarmSim&) = delete;

  // Configures (or reconfigures) a token; a token whose test had ended is
  // live again. Takes effect for later handshakes. Fails for a bodyLen that
  // cannot be reached by padding.
  Error SetToken(const std::string& token, TokenConfig config);
  // Ends the token's test: later handshakes are answered Cmd 410. Running
  // connections go on. False when the token is not configured.
  bool EndTest(const std::string& token);
  // The next n handshakes of the token are answered Cmd 410 as if its test
  // had ended; the ones after that as configured. Lets a test script a run
  // of failed checks without racing the checker's clock. False when the
  // token is not configured.
  bool RefuseNext(const std::string& token, std::uint64_t n);
  // After n more handshakes of the token (answered as usual), every later
  // one is read and never answered: a farm that hangs. SetToken lifts it.
  // False when the token is not configured.
  bool SilentAfter(const std::string& token, std::uint64_t n);
  // After n more handshakes of the token (answered as usual), every later
  // one that is accepted names `platform` in its reply: a farm that changes
  // its mind about a linked device. SetToken lifts it. False when the token
  // is not configured.
  bool PlatformAfter(const std::string& token, std::uint64_t n, PhoneType platform);
  // The first connection of the token that has read `bytes` bytes after its
  // handshake (echo, sink and push modes) is reset there, with data still in
  // flight: a remote that breaks off mid-transfer. Once; connections that
  // never carry that much, such as a liveness check, leave it armed. False
  // when the token is not configured.
  bool ResetNextAfter(const std::string& token, std::uint64_t bytes);

  // kUsbmux: attaches or detaches the token's device; Listen connections
  // hear of it. False when the token is not configured.
  bool SetAttached(const std::string& token, bool attached);
  // kUsbmux: closes every Listen connection of the token (a farm that drops
  // its subscribers); how many were closed.
  std::size_t DropListeners(const std::string& token);

  // Binds 127.0.0.1:<port>, listens and starts the threads.
  Error start();
  // The bound port; 0 before start().
  std::uint16_t port() const { return port_.load(); }
  // Closes the listener and every connection, joins the threads. Idempotent.
  void stop();

  // Zero stats for a token that is not configured.
  TokenStats Stats(const std::string& token) const;
  // Every accepted TCP connection / those still open on our side.
  std::uint64_t Connections() const { return connections_.load(); }
  std::uint64_t OpenConnections() const { return open_.load(); }
  // Handshakes naming a token that is not configured.
  std::uint64_t UnknownHandshakes() const { return unknown_.load(); }

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const std::string& token) const;
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(asio::ip::tcp::socket sock);
  asio::awaitable<void> usbmuxSession(asio::ip::tcp::socket& s, std::shared_ptr<Entry> entry,
                                      std::string token, TokenConfig cfg);

  const Options options_;
  std::vector<std::uint8_t> pattern_;  // kSource payload, a whole number of 251-byte periods

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> tokens_;

  std::mutex lifeMu_;  // start/stop
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;

  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> unknown_{0};
};

// "TOKEN[,key=value]..." as on the command line, keys:
//   platform=android|ios|harmony|<number>   (harmony is HarmonyOS NEXT, 9)
//   mode=echo|sink|source:<bytes>|push:<text>|usbmux
//   behave=accept|refuse|close-before-header|close-in-header|close-in-body|
//          oversized-body|invalid-protobuf|invalid-utf8-serial|unknown-fields|silent
//   serial=<text>   bodylen=<bytes>   udid=<text>   name=<text>   usbmuxid=<n>
Result<std::pair<std::string, TokenConfig>> ParseTokenDef(std::string_view def);
Result<PhoneType> ParsePlatform(std::string_view name);

// One control line (the binary's standard input), e.g. "end TOKEN". Returns
// the answer line; sets quit for "quit".
//   end TOKEN      -> "ended TOKEN" | "unknown TOKEN"
//   refuse TOKEN N -> "refusing TOKEN N" | "unknown TOKEN" | "error: ..."
//   silent TOKEN N -> "silent TOKEN after N" | "unknown TOKEN" | "error: ..."
//   reset TOKEN B  -> "resetting TOKEN after B" | "unknown TOKEN" | "error: ..."
//   platform TOKEN N P -> "platform TOKEN P after N" | "unknown TOKEN" | "error: ..."
//                     (P as in a token definition; answered as its number)
//   detach TOKEN   -> "detached TOKEN" | "unknown TOKEN"   (kUsbmux)
//   attach TOKEN   -> "attached TOKEN" | "unknown TOKEN"   (kUsbmux)
//   drop TOKEN     -> "dropped TOKEN N"  (N Listen connections closed)
//   add DEF        -> "added TOKEN" | "error: ..."
//   stats TOKEN    -> "stats TOKEN handshakes=H accepted=A refused=R received=B closed=C
//                      unanswered=U resets=X connects=N listens=L"
//   sink TOKEN     -> "sink TOKEN <bytes received>"
//   port           -> "port <port>"
//   quit           -> "bye"
std::string RunCommand(FarmSim& sim, std::string_view line, bool& quit);

}  // namespace zel::farmsim
