// The start signal's lines, the same on every platform.
#include "client/process/process.h"

namespace zel::client::process {

std::optional<ReadyPipe::Signal> ReadyPipe::takeLines(const OutputSink& output) {
  for (std::size_t nl; (nl = got_.find('\n')) != std::string::npos;) {
    const std::string line = got_.substr(0, nl + 1);
    got_.erase(0, nl + 1);
    if (line == kReadyLine) return Signal::kReady;
    if (line.compare(0, kOutputPrefix.size(), kOutputPrefix) != 0) return Signal::kClosed;
    if (output) output(line.substr(kOutputPrefix.size(), line.size() - kOutputPrefix.size() - 1));
  }
  return std::nullopt;
}

void ReadyNotifier::Say(std::string_view line) {
  std::string out;
  for (;;) {
    const std::size_t nl = line.find('\n');
    out.append(kOutputPrefix);
    out.append(line.substr(0, nl));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    line.remove_prefix(nl + 1);
  }
  write(out);
}

}  // namespace zel::client::process
