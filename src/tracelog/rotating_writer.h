// RotatingWriter: appends lines to a file whose name comes from the local
// date, opens the next file at local midnight and deletes files that have
// grown old.
//
// The pattern is a path with strftime conversions (for example
// "zellogs/zel.%Y%m%d.log"); it is filled with the local midnight that
// starts the current day. Every conversion replaced by "*" gives the glob of
// the files the clean-up looks at.
//
// The log is private: folders it creates get mode 0700 and files 0600
// (less the umask; on Windows a protected access list for this user,
// SYSTEM and Administrators). A folder that exists already keeps its rights;
// when others have some, a warning line goes to standard error, once per
// folder and writer (the log's own troubles go there, not into the log).
//
// A folder that another user owns, or a file under the day's name that is
// not this user's own plain file (a link, another user's, a FIFO), is not
// written to: whoever owns it could read the lines, or have them land in a
// file of their choosing. The day's lines go to standard error instead,
// after one warning per writer that says so; the next day's file is tried
// afresh.
//
// A day's file can be capped: once it holds the cap less a little room (a
// KiB), the day's later lines are dropped and counted, and one line says so;
// when the day ends (at the next day's first line, or at Finish) one more
// line gives the count. A line that another process adds is seen when this
// one opens the file, so two writers together may pass the cap by what
// the other wrote since. Dropping takes no lock: a flood of lines costs
// their callers no waiting once the day is capped.
//
// Thread-safe; each Write is one write call on a file opened for
// appending, so the lines of several threads or processes interleave only
// as whole lines. The lock covers the bookkeeping (which file, the cap),
// not the write: a thread held up by the disk holds up no other thread's
// line (only a day's first line waits, while the day's file is opened).
// Windows: the writes themselves take turns (see
// platform::kConcurrentAppendsStayWhole).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tracelog/platform.h"

namespace zel::tracelog {

class RotatingWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // max_age: files whose modification time is not later than now - max_age
  // are deleted when a file is opened; zero or less keeps every file.
  // clock: the wall clock; empty means the system clock.
  RotatingWriter(std::string pattern, std::chrono::seconds max_age, Clock clock = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Turns the text of a line of the writer's own into a line of the log.
  using NoticeFormat =
      std::function<std::string(std::string_view message, std::chrono::system_clock::time_point)>;

  // Caps each day's file at bytes (0: no cap). notice makes the lines that
  // tell of dropped lines; empty: the text and a line feed. Call before the
  // first Write.
  void SetDayCap(std::uint64_t bytes, NoticeFormat notice = {});

  // Writes bytes to the day's file, opening it (and its directory) first
  // when the day changed or nothing is open yet. On failure nothing changes
  // and the next call tries again. A line past the day's cap is dropped
  // (success).
  Error Write(std::string_view bytes);

  // Whether a line written now would be dropped because the day's file is
  // at its cap; it is then counted as dropped, and need not be made. Takes
  // no lock. False when in doubt: Write decides.
  bool Drops();

  // Lines dropped so far in the open file's day.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The end of the day for the log: the count of the lines dropped today
  // goes into the day's file, when there were any. For a process that
  // stops; later lines are counted afresh.
  void Finish();

  // The file name for time t.
  std::string FileName(std::chrono::system_clock::time_point t) const;
  // The glob matching every file of this pattern.
  const std::string& Glob() const { return glob_; }
  // The name of the open file; empty before the first successful write,
  // and while the day's lines go to standard error.
  std::string CurrentFile() const;

  // Waits until no clean-up started by this writer is running, at most
  // limit. True when none is running.
  bool WaitForCleanup(std::chrono::milliseconds limit) const;

 private:
  struct Cleanups {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };

  void cleanup(const std::string& name, std::chrono::system_clock::time_point now);
  // Under mu_: the count line for the open file's day, when it dropped
  // lines.
  void finishDay();
  // Under mu_: writes a line of the writer's own, past the cap.
  void notice(const std::string& message);
  // The size a day's file may reach with the lines of the log.
  std::uint64_t limit() const;
  // Sends the lines of the day of `name` to standard error from now on,
  // warning of why (once per writer), and writes bytes there.
  Error refuse(const std::string& name, const std::string& why, std::string_view bytes);

  const std::string pattern_;
  const std::string glob_;
  const std::chrono::seconds max_age_;
  const Clock clock_;

  mutable std::mutex mu_;
  // Shared with the writes under way outside the lock: a day's file closes
  // once the last of them is done.
  std::shared_ptr<platform::AppendFile> file_;
  // Where appends of threads at once do not stay whole
  // (platform::kConcurrentAppendsStayWhole), the writes take turns on this;
  // the bookkeeping's lock is still not held across a write.
  std::mutex writeTurn_;
  std::string current_;
  std::string noticedDir_;
  std::string refused_;  // the day's file whose lines go to standard error
  bool warnedRefusal_ = false;

  std::uint64_t cap_ = 0;  // 0: none
  NoticeFormat noticeFormat_;
  std::uint64_t size_ = 0;  // of the open file, as far as this writer knows
  std::string day_;         // the open file's local date, "2024-05-06"
  // While the day is capped: the end of that day, in ticks of the system
  // clock; the least value otherwise. Read without the lock by Drops.
  static constexpr std::int64_t kNotCapped = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> cappedUntil_{kNotCapped};
  std::atomic<std::uint64_t> dropped_{0};

  std::shared_ptr<Cleanups> cleanups_ = std::make_shared<Cleanups>();
};

// Permission bits of the folders the log creates: its lines name addresses
// and devices, which are no business of other local users.
inline constexpr unsigned kLogDirMode = 0700;

namespace detail {
// Writes text to standard error in one call.
void WriteNotice(std::string_view text);
// Creates path and every missing ancestor with the given permission bits.
Error MakeDirs(const std::string& path, unsigned mode);
}  // namespace detail

}  // namespace zel::tracelog
