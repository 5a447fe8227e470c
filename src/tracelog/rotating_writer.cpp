/*
 * Turns a line into an append to the file of its local day, a count of dropped lines, or output on
 * standard error. Write does its bookkeeping under mu_: it works out the name, opens and checks a
 * new day's file, starts the removal of old ones and reserves the line's bytes in size_; then it
 * unlocks and writes. Drops reads the atomics that Write sets, so it can answer for a capped day
 * without mu_. Old files go in a detached thread, which shares a counter with WaitForCleanup.
 */
#include "tracelog/rotating_writer.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/escape.h"
#include "tracelog/platform.h"

namespace zel::tracelog {

namespace {

// Neighbouring conversions share one star: "zel.%Y%m%d.log" gives "zel.*.log". "%%" stands for a
// plain percent sign, and a single one at the very end is kept as it is.
std::string globOf(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      if (pattern[++i] == '%') {
        out += '%';
      } else if (out.empty() || out.back() != '*') {
        out += '*';
      }
      continue;
    }
    if (platform::kGlobSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

constexpr std::uint64_t kMiB = 1024 * 1024;
// Kept free under a day's cap for the two lines that tell of dropped ones.
constexpr std::uint64_t kNoticeRoom = 1024;

std::string capText(std::uint64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// The local date of t ("2024-05-06"), and the local midnight that ends it.
std::string localDate(std::chrono::system_clock::time_point t) {
  const std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::chrono::system_clock::time_point endOfDay(std::chrono::system_clock::time_point t) {
  std::tm tm = platform::LocalTime(std::chrono::system_clock::to_time_t(t));
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // mktime carries an overflowing day into the next month (32 May becomes 1 June). With tm_isdst
  // at -1 it also works out daylight saving for that midnight, so a day of 23 or 25 hours ends at
  // the right moment.
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  const std::time_t end = std::mktime(&tm);
  if (end == static_cast<std::time_t>(-1)) return t + std::chrono::hours(24);
  return std::chrono::system_clock::from_time_t(end);
}

std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of(platform::kPathSeparators);
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace

namespace detail {

void WriteNotice(std::string_view text) {
  platform::WriteStderr(text);
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  const auto& seps = platform::kPathSeparators;
  // The search starts at 1 so that a leading separator yields no empty part. "a/b/c" makes "a",
  // "a/b" and, when the search ends with npos, the whole path.
  for (std::size_t pos = path.find_first_of(seps, 1);; pos = path.find_first_of(seps, pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && seps.find(part.back()) == std::string_view::npos) {
      if (Error err = platform::MakeDir(part, mode); !err.ok()) {
        return Error(fmt::format("mkdir {}", part), err);
      }
    }
    if (pos == std::string::npos) break;
  }
  // MakeDir may report success for a name that already exists as a file, as it does on Windows, so
  // the result is checked here.
  if (!platform::IsDirectory(path)) {
    return Error(fmt::format("mkdir {}", path),
                 Error(std::make_error_code(std::errc::not_a_directory).message()));
  }
  return {};
}

}  // namespace detail

RotatingWriter::RotatingWriter(std::string pattern, std::chrono::seconds max_age, Clock clock)
    : pattern_(std::move(pattern)),
      glob_(globOf(pattern_)),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Writes no count of dropped lines; a caller that wants it in the file calls Finish first.
RotatingWriter::~RotatingWriter() = default;

std::string RotatingWriter::FileName(std::chrono::system_clock::time_point t) const {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::LocalTime(tt);
  // The day's period starts at local midnight.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  std::string buf(pattern_.size() + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern_.c_str(), &tm);
    // strftime returns 0 both for a buffer too small and for an empty result, so a 0 means
    // retrying with twice the room. The bound below ends this for a pattern that yields nothing,
    // and the raw pattern then serves as the name.
    if (n > 0 || pattern_.empty()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() > 4 * pattern_.size() + 4096) return pattern_;
    buf.resize(buf.size() * 2);
  }
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RotatingWriter::SetDayCap(std::uint64_t bytes, NoticeFormat notice) {
  std::lock_guard lock(mu_);
  cap_ = bytes;
  noticeFormat_ = std::move(notice);
}

std::uint64_t RotatingWriter::limit() const {
  // A 1 MiB cap leaves 1048576 - 1024 = 1047552 bytes for lines. Below 2048 bytes half the cap is
  // held back instead, so the subtraction cannot wrap: a cap of 1000 leaves 500.
  return cap_ - std::min(kNoticeRoom, cap_ / 2);
}

bool RotatingWriter::Drops() {
  const std::int64_t until = cappedUntil_.load(std::memory_order_acquire);
  // Once the day's end has passed the answer is false, although the mark is still set: the caller
  // must reach Write, which opens the next file and clears it.
  if (until == kNotCapped || clock_().time_since_epoch().count() >= until) return false;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// file_ must be open: it is used unchecked. A failed write is ignored, and only bytes that landed
// count towards size_.
void RotatingWriter::notice(const std::string& message) {
  const std::string line = noticeFormat_ ? noticeFormat_(message, clock_()) : message + "\n";
  if (const Result<std::size_t> n = file_->Write(line); n.ok()) size_ += *n;
}

void RotatingWriter::finishDay() {
  // Taking the count and zeroing it in one step keeps a second Finish from reporting the same
  // lines again.
  const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (!file_ || dropped == 0) return;
  notice(
      fmt::format("the log of {} stopped at its cap of {} (ZEL_LOG_MAX_MB): {} lines dropped "
                  "in all",
                  day_, capText(cap_), dropped));
}

void RotatingWriter::Finish() {
  std::lock_guard lock(mu_);
  finishDay();
}

Error RotatingWriter::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  const auto now = clock_();
  const std::string name = FileName(now);
  if (name == refused_) {
    detail::WriteNotice(bytes);
    return {};
  }
  if (!file_ || name != current_) {
    // The old day's count goes into the old day's file.
    if (file_) finishDay();
    cappedUntil_.store(kNotCapped, std::memory_order_release);
    dropped_.store(0, std::memory_order_relaxed);
    const std::string dir = dirOf(name);
    // A failure here or in opening the file leaves file_ and current_ as they were, so the next
    // call comes through this block again. The old day's count is already zero by then and is not
    // written twice.
    if (Error err = detail::MakeDirs(dir, kLogDirMode); !err.ok()) {
      return Error(fmt::format("failed to create log directory for {}", name), err);
    }
    // Checked before anything else is said of the folder: its owner's
    // choices are not this user's to warn about.
    if (const std::string owner = dir.empty() ? std::string() : platform::OtherOwner(dir);
        !owner.empty()) {
      return refuse(name, fmt::format("log folder {} is owned by {}, not by you", dir, owner),
                    bytes);
    }
    // Made by someone else, or by an older release: changing it is the
    // owner's call, but it should hear of it.
    if (const platform::Openness open =
            dir.empty() ? platform::Openness{} : platform::OpenToOthers(dir);
        !open.why.empty() && dir != noticedDir_) {
      detail::WriteNotice(
          fmt::format("warning: log folder {} is open to other users ({}); left as it is: make "
                      "it private ({}) to keep the log to yourself\n",
                      dir, open.why, open.remedy));
      noticedDir_ = dir;
    }
    std::string refused;
    Result<platform::AppendFile> file = platform::AppendFile::Open(name, &refused);
    // Open fills refused only for a file that is there but unfit. Other failures are returned as
    // errors and leave refused_ alone, so the same day's name is tried again.
    if (!file.ok() && !refused.empty()) {
      return refuse(name, fmt::format("log file {} is {}", name, refused), bytes);
    }
    if (!file.ok()) return Error(fmt::format("failed to open log file {}", name), file.error());
    cleanup(name, now);
    file_ = std::make_shared<platform::AppendFile>(std::move(*file));
    current_ = name;
    size_ = file_->Size();
    day_ = localDate(now);
    // Capped already by another process, which said so in the file.
    if (cap_ > 0 && size_ >= limit()) {
      cappedUntil_.store(endOfDay(now).time_since_epoch().count(), std::memory_order_release);
    }
  }
  // With a limit of 1047552, a size of 1047500 and a line of 60 bytes make 1047560, so the line is
  // dropped.
  if (cap_ > 0 && size_ + bytes.size() > limit()) {
    const std::uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Only the first drop finds the mark unset, which keeps the notice to one. A file found full
    // on opening has it set already and gets none from this writer.
    if (cappedUntil_.load(std::memory_order_relaxed) == kNotCapped) {
      cappedUntil_.store(endOfDay(now).time_since_epoch().count(), std::memory_order_release);
      notice(
          fmt::format("the log of {} reached its cap of {} (ZEL_LOG_MAX_MB): the day's later "
                      "lines are dropped, {} so far",
                      day_, capText(cap_), dropped));
    }
    return {};
  }
  // The line's room is taken now, so the cap holds; the write itself is
  // made without the lock, so a thread whose write the disk holds up holds
  // up no other. One write call per line on a file opened for appending:
  // lines that threads write at once land whole, each after the other.
  size_ += bytes.size();
  const std::shared_ptr<platform::AppendFile> file = file_;  // open until written
  const std::string written_to = current_;
  lock.unlock();
  std::unique_lock<std::mutex> turn;
  if constexpr (!platform::kConcurrentAppendsStayWhole) turn = std::unique_lock(writeTurn_);
  const Result<std::size_t> n = file->Write(bytes);
  if (turn.owns_lock()) turn.unlock();
  const std::size_t written = n.ok() ? *n : 0;
  if (written != bytes.size()) {
    lock.lock();
    // Gives back the room that was not used: 60 bytes when 40 of 100 were written. If another
    // thread has since opened a new file, size_ describes that one and must not be touched.
    if (file_ == file) size_ -= bytes.size() - written;
    lock.unlock();
  }
  if (!n.ok()) return Error(fmt::format("failed to write log file {}", written_to), n.error());
  if (written != bytes.size()) {
    return Error(fmt::format("short write to log file {}: {} of {} bytes", written_to, written,
                             bytes.size()));
  }
  return {};
}

Error RotatingWriter::refuse(const std::string& name, const std::string& why,
                             std::string_view bytes) {
  // Expects mu_ to be held. Remembering the name lets Write send the day's later lines straight to
  // standard error, and a new day's name no longer matches it.
  file_.reset();
  current_.clear();
  refused_ = name;
  if (!warnedRefusal_) {
    detail::WriteNotice(fmt::format(
        "warning: {}: not written to; the log goes to standard error only\n", EscapeControls(why)));
    warnedRefusal_ = true;
  }
  detail::WriteNotice(bytes);
  return {};
}

void RotatingWriter::cleanup(const std::string& name, std::chrono::system_clock::time_point now) {
  if (max_age_ <= std::chrono::seconds::zero()) return;
  // Another process cleaning up (or one that died doing so) holds the lock;
  // this clean-up is skipped.
  const std::string lock = name + "_lock";
  if (Error err = platform::CreateExclusive(lock); !err.ok()) {
    detail::WriteNotice(
        fmt::format("failed to rotate: cannot create lock file {}: {}\n", lock, err.text()));
    return;
  }

  // With a max_age of 7 days, a file opened on 10 May at 00:00:05 marks those last modified on 3
  // May at 00:00:05 or earlier.
  const auto cutoff = now - max_age_;
  std::vector<std::string> victims;
  for (platform::FileStamp& f : platform::Glob(glob_)) {
    if (f.modified <= cutoff) victims.push_back(std::move(f.path));
  }

  {
    std::lock_guard l(cleanups_->mu);
    // Counted before the thread starts, so WaitForCleanup cannot see zero while a clean-up is
    // about to run.
    ++cleanups_->running;
  }
  // Captures the shared state and the paths but not this, because the detached thread may outlive
  // the writer.
  auto work = [state = cleanups_, victims = std::move(victims)] {
    for (const auto& path : victims) platform::Remove(path);  // a failed deletion is ignored
    {
      std::lock_guard l(state->mu);
      --state->running;
    }
    state->cv.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::lock_guard l(cleanups_->mu);
    // No thread was started, so its count is taken back; otherwise WaitForCleanup would run to its
    // limit each time.
    --cleanups_->running;
  }
  platform::Remove(lock);
}

bool RotatingWriter::WaitForCleanup(std::chrono::milliseconds limit) const {
  std::unique_lock l(cleanups_->mu);
  return cleanups_->cv.wait_for(l, limit, [&] { return cleanups_->running == 0; });
}

}  // namespace zel::tracelog
