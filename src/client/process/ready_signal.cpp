// The portable half of the start signal: ownership of the pipe's ends and
// the lines that travel through it. The platform files open, wait and write.
#include "client/process/process.h"

namespace zel::client::process {

ReadyPipe::ReadyPipe(ReadyPipe&& other) noexcept
    : read_(other.read_), write_(other.write_), got_(std::move(other.got_)) {
  // The source lets go of both ends, so its destructor closes nothing and each end keeps one
  // owner.
  other.read_ = other.write_ = -1;
}

ReadyPipe& ReadyPipe::operator=(ReadyPipe&& other) noexcept {
  if (this != &other) {
    // The ends held so far go first; overwriting them would leak them.
    closeAll();
    read_ = other.read_;
    write_ = other.write_;
    got_ = std::move(other.got_);
    other.read_ = other.write_ = -1;
  }
  return *this;
}

ReadyPipe::~ReadyPipe() {
  closeAll();
}

void ReadyPipe::closeAll() {
  CloseEnd(read_);
  CloseEnd(write_);
}

void ReadyPipe::CloseWriteEnd() {
  CloseEnd(write_);
}

ReadyNotifier::ReadyNotifier(ReadyNotifier&& other) noexcept : end_(other.end_) {
  other.end_ = -1;
}

ReadyNotifier& ReadyNotifier::operator=(ReadyNotifier&& other) noexcept {
  if (this != &other) {
    Close();
    end_ = other.end_;
    other.end_ = -1;
  }
  return *this;
}

ReadyNotifier::~ReadyNotifier() {
  Close();
}

void ReadyNotifier::NotifyReady() {
  write(kReadyLine);
  Close();
}

void ReadyNotifier::Close() {
  CloseEnd(end_);
}

// Each pass removes one complete line from got_, so an unfinished one waits for the next read:
// "out a\nrea" hands over "a" and keeps "rea" until "dy\n" follows.
std::optional<ReadyPipe::Signal> ReadyPipe::takeLines(const OutputSink& output) {
  for (std::size_t nl; (nl = got_.find('\n')) != std::string::npos;) {
    const std::string line = got_.substr(0, nl + 1);
    got_.erase(0, nl + 1);
    if (line == kReadyLine) return Signal::kReady;
    if (line.compare(0, kOutputPrefix.size(), kOutputPrefix) != 0) return Signal::kClosed;
    // The final 1 drops the line end: "out hi\n" has 7 characters, so 7 - 4 - 1 = 2 are handed on.
    if (output) output(line.substr(kOutputPrefix.size(), line.size() - kOutputPrefix.size() - 1));
  }
  return std::nullopt;
}

// Every part needs its own prefix, since takeLines settles on kClosed at a line without one:
// "a\nb" travels as "out a\nout b\n".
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
