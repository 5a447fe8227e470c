// farmsim: the farm's debug endpoint on 127.0.0.1, for tests, the demo and
// benchmarks. See usage() and farm_sim.h.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "farm_sim.h"

namespace {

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
  mode=echo|sink|source:<bytes>|push:<text>
        echo     writes back what it reads (default)
        sink     reads and counts
        source   sends <bytes> bytes (byte k is k % 251), then closes
        push     sends <text> in the same write as the reply frame, then echoes
  behave=accept|refuse|close-before-header|close-in-header|close-in-body|
         oversized-body|invalid-protobuf|invalid-utf8-serial|unknown-fields|silent
  serial=<text>   reply serial
  bodylen=<n>     pad the reply body to n bytes with an unknown field

commands on standard input, one per line, each answered with one line:
  end TOKEN       end the token's test: later handshakes are refused (Cmd 410)
  add DEF         add or reconfigure a token
  stats TOKEN     handshakes, accepted, refused, bytes received, closed connections
  sink TOKEN      bytes received from the token's connections
  port            the listening port
  quit            stop and exit
End of standard input stops it too, as do SIGTERM and SIGINT (exit status 0).

example: farmsim --token tok1,platform=ios --token tok2,mode=sink
)";

int gWake[2] = {-1, -1};  // signal handler -> main loop

void onSignal(int) {
  const char b = 's';
  // Async-signal-safe; a full pipe means a wake-up is already pending.
  [[maybe_unused]] ssize_t n = ::write(gWake[1], &b, 1);
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "farmsim: %s\n", why.c_str());
  return 2;
}

bool parseNumber(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zel::farmsim;
  std::signal(SIGPIPE, SIG_IGN);

  Options opts;
  bool readStdin = true;
  std::vector<std::pair<std::string, TokenConfig>> tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--ignore-stdin") {
      readStdin = false;
    } else if (arg == "--port") {
      const char* v = value();
      if (!v || !parseNumber(v, 0, 65535, n)) return fail("--port needs a number 0..65535");
      opts.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--buffer") {
      const char* v = value();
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
      if (!def) return fail(def.error().text());
      tokens.push_back(std::move(*def));
    } else {
      return fail("unknown argument '" + std::string(arg) + "' (see --help)");
    }
  }

  if (::pipe(gWake) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  FarmSim sim(opts);
  for (auto& [token, cfg] : tokens) {
    if (zel::Error e = sim.SetToken(token, cfg)) return fail(token + ": " + e.text());
  }
  if (zel::Error e = sim.start()) return fail(e.text());
  say("farmsim listening on 127.0.0.1:" + std::to_string(sim.port()));

  // One loop waits for a signal and, unless told not to, for command lines.
  std::string pending;
  bool quit = false;
  while (!quit) {
    pollfd fds[2] = {{gWake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int nfds = readStdin ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (nfds == 2 && fds[1].revents != 0) {
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of input (or an unreadable one) ends the run
      pending.append(chunk, static_cast<std::size_t>(got));
      for (auto nl = pending.find('\n'); nl != std::string::npos && !quit;
           nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty()) say(RunCommand(sim, line, quit));
      }
    }
  }
  sim.stop();
  return 0;
}
