// The levelled logger behind the log functions of log.h: its own output,
// a formatter, hooks per level, and the process-wide default logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tracelog/formatter.h"
#include "tracelog/log.h"
#include "tracelog/rotating_writer.h"

namespace zel::tracelog {

// Where a logger writes its own copy of every entry. Write is called from
// several threads at once, without a lock of the logger's.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // True for a sink that drops everything (the logger then skips formatting).
  virtual bool Discards() const { return false; }
};

std::shared_ptr<Output> StderrOutput();
std::shared_ptr<Output> DiscardOutput();

// Receives every entry of the levels it names.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual Error Fire(const Entry& entry) = 0;
  // Whether an entry made now would be dropped unseen; the hook then counts
  // it as dropped. Only a hook that drops may say yes.
  virtual bool Drops() { return false; }
};

// Formats every entry with its formatter and writes the line through a
// rotating writer, one line at a time; takes no lock of its own, so lines
// of several threads are formatted and written at once.
class FileHook : public Hook {
 public:
  FileHook(std::shared_ptr<Formatter> formatter, std::shared_ptr<RotatingWriter> writer)
      : formatter_(std::move(formatter)), writer_(std::move(writer)) {}
  std::vector<Level> Levels() const override;
  // A line past the day's cap is counted and dropped unformatted.
  Error Fire(const Entry& entry) override;
  bool Drops() override { return writer_->Drops(); }
  const std::shared_ptr<RotatingWriter>& Writer() const { return writer_; }

 private:
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<RotatingWriter> writer_;
};

class Logger {
 public:
  // Own output standard error, a TextFormatter, no hooks, level info.
  Logger();

  void SetLevel(Level level) {
    level_.store(static_cast<unsigned>(level), std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<unsigned>(level) <= level_.load(std::memory_order_relaxed);
  }

  void SetOutput(std::shared_ptr<Output> out);
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void AddHook(std::shared_ptr<Hook> hook);
  // The hooks registered for level (a copy).
  std::vector<std::shared_ptr<Hook>> Hooks(Level level) const;

  // Whether an entry of level made now would reach nothing: its own output
  // discards and its one hook drops it (counting it). The caller then need
  // not make the entry at all.
  bool Drops(Level level);

  // Writes one entry stamped with the current time: through every hook of
  // its level, then to the own output. A hook that fails is reported on
  // standard error; nothing reaches the caller.
  void Log(Level level, std::string message, Fields fields = {});

 private:
  std::atomic<unsigned> level_{static_cast<unsigned>(Level::kInfo)};
  std::atomic<bool> discards_{false};  // own output drops everything
  mutable std::mutex mu_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<Formatter> formatter_;
  std::map<unsigned, std::vector<std::shared_ptr<Hook>>> hooks_;
};

// A new formatter as every NewLogger makes by default.
std::shared_ptr<TextFormatter> NewDefaultFormatter();

// A day's log file stops growing at this size unless ZEL_LOG_MAX_MB says
// otherwise.
inline constexpr std::uint64_t kDefaultDayCapMiB = 64;
// The largest cap ZEL_LOG_MAX_MB may ask for: 1 TiB.
inline constexpr std::uint64_t kMaxDayCapMiB = 1024 * 1024;

// The day's cap in bytes for a value of ZEL_LOG_MAX_MB (null: not set): a
// whole number of MiB from 1 to kMaxDayCapMiB. Anything else (empty counts
// as not set) keeps the default and sets *warning to a line that says so.
std::uint64_t DayCapFromSetting(const char* value, std::string* warning);

struct logOptions {
  int days = 10;
  std::uint64_t maxDayBytes = 0;  // 0: no cap
  std::string sp = "logs";
  Level level = Level::kInfo;
  std::shared_ptr<Formatter> formatter;  // empty: a new bracketed formatter
};

using LogOption = std::function<void(logOptions&)>;

LogOption WithSavePath(std::string path);
LogOption WithMaxSaveDays(int days);
// Caps each day's file at bytes; later lines of the day are dropped, and
// counted in one line at the cap and one at the day's end.
LogOption WithMaxDayBytes(std::uint64_t bytes);

// The file prefix for save path sp: inside sp, named after serviceName, when
// sp is an existing directory or its last element has no extension; else sp
// itself. Creates the parent directory of sp (0700) when sp is no directory;
// a failure is ignored.
std::string SavePrefix(const std::string& sp, const std::string& serviceName);

namespace detail {
std::shared_ptr<Logger> newLogger(const std::string& appName, const std::string& serviceName,
                                  const std::vector<LogOption>& opts);
}  // namespace detail

// A logger writing every entry into daily files "<prefix>.YYYYMMDD.log".
// appName goes nowhere. Touches no file until a line is written.
template <typename... Opts>
std::shared_ptr<Logger> NewLogger(const std::string& appName, const std::string& serviceName,
                                  Opts&&... opts) {
  return detail::newLogger(appName, serviceName, {LogOption(std::forward<Opts>(opts))...});
}

using TraceFunc = std::function<std::string(const Context&)>;

// Process-wide state: set at load time and during start-up, read by every
// log call.
void SetTraceFunc(TraceFunc fn);
void ReplaceLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> DefaultLogger();

// The trace function installed by initLog: the text under "X-TRACE-ID".
std::string TraceIdFromContext(const Context& ctx);

}  // namespace zel::tracelog
