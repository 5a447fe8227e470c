// farmsim: the farm's debug endpoint on 127.0.0.1, for tests, the demo and
// benchmarks. See usage() and farm_sim.h.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/os.h"
#include "console.h"
#include "farm_sim.h"

namespace {

// Printed verbatim by --help. Options are parsed in main, a DEF in ParseTokenDef and commands in
// RunCommand, so a change to any of them needs a matching edit here.
const char* const kUsage = R"(usage: farmsim [options] [--token DEF]...

Plays a device farm's debug endpoint on 127.0.0.1. The first line on standard
output is "farmsim listening on 127.0.0.1:<port>".

options:
  --port N        port to listen on (default 0: the system picks one)
  --token DEF     a token the endpoint accepts; repeatable. Unknown tokens are
                  answered Cmd 401, ended ones Cmd 410.
  --buffer BYTES  I/O buffer per connection and direction (default 131072)
  --threads N     I/O threads (default 1)
  --ignore-stdin  do not read commands; run until SIGTERM or SIGINT
  --help          this text

DEF: TOKEN[,key=value]...
  platform=android|ios|harmony|<number>    reply phoneType (harmony = 9), default android
  mode=echo|sink|source:<bytes>|push:<text>|usbmux
        echo     writes back what it reads (default)
        sink     reads and counts
        source   sends <bytes> bytes (byte k is k % 251), then ends its side
        push     sends <text> in the same write as the reply frame, then echoes
        usbmux   plays the farm's usbmux daemon for one device: ListDevices,
                 Listen, Connect (any port, then echo), pair records, ReadBUID
  behave=accept|refuse|close-before-header|close-in-header|close-in-body|
         oversized-body|invalid-protobuf|invalid-utf8-serial|unknown-fields|silent
  serial=<text>   reply serial
  bodylen=<n>     pad the reply body to n bytes with an unknown field
  udid=<text>     usbmux: the device's UDID (default UDID-<token>)
  name=<text>     usbmux: the device's name
  usbmuxid=<n>    usbmux: the device's id on the farm's daemon (default 1)

commands on standard input, one per line, each answered with one line:
  end TOKEN       end the token's test: later handshakes are refused (Cmd 410)
  refuse TOKEN N  refuse the token's next N handshakes (Cmd 410), then accept again
  silent TOKEN N  answer the token's next N handshakes, then never answer one
                  (until "add" configures the token again)
  reset TOKEN B   reset the token's first connection that reads B bytes after
                  its handshake, right there (once)
  detach TOKEN    usbmux: detach the token's device (Listen connections hear of it)
  attach TOKEN    usbmux: attach it again
  drop TOKEN      usbmux: close the token's Listen connections
  add DEF         add or reconfigure a token
  stats TOKEN     handshakes, accepted, refused, bytes received, closed connections,
                  unanswered handshakes, resets, usbmux Connect and Listen requests
  sink TOKEN      bytes received from the token's connections
  port            the listening port
  quit            stop and exit
End of standard input stops it too, as do SIGTERM and SIGINT (exit status 0).

example: farmsim --token tok1,platform=ios,mode=usbmux --token tok2,mode=sink
)";

// Flushes after each line because stdout is fully buffered when it is a pipe; without that, a
// parent process waiting for the port line or a command's answer could wait forever.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the exit status so that main can write "return fail(...)". Errors go to stderr, which
// keeps stdout to the listening line and command answers.
int fail(const std::string& why) {
  std::fprintf(stderr, "farmsim: %s\n", why.c_str());
  return 2;
}

// Succeeds only if the whole text is one decimal number in lo..hi: end == text catches empty
// input, and *end catches a tail as in "80x". Overflow makes strtoll clamp to the long long
// limits, which the range check rejects for the bounds used here. out is written even on failure:
// "70000" with 0..65535 returns false but leaves 70000 in it.
bool parseNumber(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zel::farmsim;
  zel::IgnoreBrokenPipe();

  Options opts;
  bool readStdin = true;
  // Held back until all arguments are read, because FarmSim is built from the finished opts;
  // --port may therefore follow --token.
  std::vector<std::pair<std::string, TokenConfig>> tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument by advancing the loop's own i, so call it once per option. It
    // returns null at the end of the list, and takes a following option as the value: "--port
    // --threads" fails in parseNumber.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--ignore-stdin") {
      readStdin = false;
    } else if (arg == "--port") {
      const char* v = value();
      // The upper bound keeps the cast to uint16_t lossless.
      if (!v || !parseNumber(v, 0, 65535, n)) return fail("--port needs a number 0..65535");
      opts.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--buffer") {
      const char* v = value();
      // 64 << 20 is the 67108864 named in the message; change both together.
      if (!v || !parseNumber(v, 4096, 64 << 20, n)) return fail("--buffer needs 4096..67108864");
      opts.bufferSize = static_cast<std::size_t>(n);
    } else if (arg == "--threads") {
      const char* v = value();
      if (!v || !parseNumber(v, 1, 64, n)) return fail("--threads needs 1..64");
      opts.threads = static_cast<int>(n);
    } else if (arg == "--token") {
      const char* v = value();
      if (!v) return fail("--token needs a DEF");
      auto def = ParseTokenDef(v);
      if (!def.ok()) return fail(def.error().text());
      tokens.push_back(std::move(*def));
    } else {
      return fail("unknown argument '" + std::string(arg) + "' (see --help)");
    }
  }

  // Done before the listening line is printed, so a parent may send SIGTERM as soon as it has read
  // that line.
  if (zel::Error e = InstallStopHandlers(); !e.ok()) return fail(e.text());

  FarmSim sim(opts);
  for (auto& [token, cfg] : tokens) {
    // Tokens are set before start(), so the first client already finds them configured. One bad
    // token ends the run before the listening line appears.
    if (zel::Error e = sim.SetToken(token, cfg); !e.ok()) return fail(token + ": " + e.text());
  }
  if (zel::Error e = sim.start(); !e.ok()) return fail(e.text());
  // Asks sim for the port instead of using opts.port, which is still 0 when the system picks one.
  say("farmsim listening on 127.0.0.1:" + std::to_string(sim.port()));

  // Waits for a stop request and, unless told not to, for command lines.
  RunConsole(readStdin, [&sim](const std::string& line) {
    bool quit = false;
    // The answer is printed before quit is returned, so the quit command gets its line too.
    say(RunCommand(sim, line, quit));
    return quit;
  });
  sim.stop();
  return 0;
}
