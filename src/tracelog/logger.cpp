/*
 * Carries a log call from the public functions to its targets. Enabled decides whether a message
 * is worth making; Emit adds the trace id and hands the entry to the default logger, whose Log
 * runs the hooks of that level and then the own output. The default logger and the trace function
 * sit in two atomic slots that any thread may read while they are replaced. newLogger assembles a
 * logger with a file hook from options, and initLog installs the one configured from the
 * environment.
 */
#include "tracelog/logger.h"

#include <any>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/escape.h"
#include "tracelog/platform.h"

namespace zel::tracelog {

namespace {

class StderrSink : public Output {
 public:
  Error Write(std::string_view bytes) override {
    detail::WriteNotice(bytes);
    return {};
  }
};

class DiscardSink : public Output {
 public:
  Error Write(std::string_view) override { return {}; }
  bool Discards() const override { return true; }
};

// Both slots are leaked on purpose: threads may still log while static
// objects are destroyed at exit.
std::atomic<std::shared_ptr<Logger>>& loggerSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(NewLogger("zel", "zel"));
  return *slot;
}

// Starts with a null pointer, so GetTraceId returns an empty id until SetTraceFunc stores a
// function.
std::atomic<std::shared_ptr<const TraceFunc>>& traceSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const TraceFunc>>();
  return *slot;
}

// Initialising this constant creates both slots at load time instead of inside the first log call.
[[maybe_unused]] const bool kDefaultLoggerReady = (loggerSlot(), traceSlot(), true);

}  // namespace

std::shared_ptr<TextFormatter> NewDefaultFormatter() {
  return std::make_shared<TextFormatter>();
}

std::shared_ptr<Output> StderrOutput() {
  return std::make_shared<StderrSink>();
}
std::shared_ptr<Output> DiscardOutput() {
  return std::make_shared<DiscardSink>();
}

std::vector<Level> FileHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

Error FileHook::Fire(const Entry& entry) {
  // Asked before formatting, so a dropped line costs no formatting. A yes also counts the line, so
  // the same entry must not be asked about again after one.
  if (writer_->Drops()) return {};
  // No lock here: the formatter is safe from several threads, and the
  // writer locks only its bookkeeping, not the write.
  return writer_->Write(formatter_->Format(entry));
}

Logger::Logger() : out_(StderrOutput()), formatter_(NewDefaultFormatter()) {}

void Logger::SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(mu_);
  // A null output turns into the discarding one, so Log can use out_ without a null test.
  out_ = out ? std::move(out) : DiscardOutput();
  // Mirrors the sink's answer so that Drops can read it without the lock; it must change together
  // with out_.
  discards_.store(out_->Discards(), std::memory_order_relaxed);
}

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  // Affects only the logger's own output. A FileHook holds its own formatter and keeps it.
  formatter_ = std::move(formatter);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // Levels() runs with mu_ held, so it must not call back into this logger. A hook that names a
  // level twice is also fired twice for it.
  for (Level l : hook->Levels()) hooks_[static_cast<unsigned>(l)].push_back(hook);
}

// Returns a copy so that callers run the hooks without holding mu_; a hook may then use the logger
// itself, and stays alive while it runs.
std::vector<std::shared_ptr<Hook>> Logger::Hooks(Level level) const {
  std::lock_guard lock(mu_);
  auto it = hooks_.find(static_cast<unsigned>(level));
  return it == hooks_.end() ? std::vector<std::shared_ptr<Hook>>{} : it->second;
}

bool Logger::Drops(Level level) {
  // An own output that writes settles the answer at once, and the hook is then not asked, so it
  // counts nothing.
  if (!discards_.load(std::memory_order_relaxed)) return false;
  const std::vector<std::shared_ptr<Hook>> hooks = Hooks(level);
  // With two hooks one could drop and the other not: counted as dropped,
  // the line would still be written.
  return hooks.size() == 1 && hooks.front()->Drops();
}

void Logger::Log(Level level, std::string message, Fields fields) {
  if (!IsLevelEnabled(level)) return;
  // The time is taken once, so the hooks and the own output show the same stamp.
  Entry entry{this, std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  for (const auto& hook : Hooks(level)) {
    // A failing hook is reported and the loop goes on, so later hooks and the own output still get
    // the entry.
    if (Error err = hook->Fire(entry); !err.ok()) {
      detail::WriteNotice(fmt::format("Failed to fire hook: {}\n", err.text()));
    }
  }
  std::shared_ptr<Output> out;
  std::shared_ptr<Formatter> formatter;
  {
    // Only the pointers are copied under the lock. Writing happens outside it, and the copies keep
    // the old sink and formatter alive if another thread replaces them meanwhile.
    std::lock_guard lock(mu_);
    out = out_;
    formatter = formatter_;
  }
  if (!out->Discards()) out->Write(formatter->Format(entry));
}

LogOption WithSavePath(std::string path) {
  // The path is copied, not moved, into the options, so one LogOption can be applied more than
  // once.
  return [path = std::move(path)](logOptions& o) { o.sp = path; };
}

LogOption WithMaxSaveDays(int days) {
  return [days](logOptions& o) { o.days = days; };
}

LogOption WithMaxDayBytes(std::uint64_t bytes) {
  return [bytes](logOptions& o) { o.maxDayBytes = bytes; };
}

std::uint64_t DayCapFromSetting(const char* value, std::string* warning) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (!value || !*value) return kDefaultDayCapMiB * kMiB;
  const std::string_view text(value);
  std::uint64_t mib = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
  // The whole text must be the number: "64MB" stops at 'M' and is refused, as are a leading blank
  // and a value too large for 64 bits. "128" gives 134217728 bytes, and the upper limit keeps the
  // product at 2^40 at most.
  if (ec == std::errc() && end == text.data() + text.size() && text.front() != '+' &&
      text.front() != '-' && mib >= 1 && mib <= kMaxDayCapMiB) {
    return mib * kMiB;
  }
  if (warning) {
    *warning = fmt::format(
        "warning: ZEL_LOG_MAX_MB={} is not a whole number of MiB from 1 to {}; the log keeps its "
        "daily cap of {} MiB\n",
        EscapeControls(text), kMaxDayCapMiB, kDefaultDayCapMiB);
  }
  return kDefaultDayCapMiB * kMiB;
}

std::string SavePrefix(const std::string& sp, const std::string& serviceName) {
  auto join = [&] {
    if (sp.empty()) return serviceName;
    return sp.back() == '/' ? sp + serviceName : sp + "/" + serviceName;
  };
  // Tested before the name is looked at, so an existing directory with a dot in its name still
  // counts as a directory.
  if (platform::IsDirectory(sp)) return join();

  const auto sep = sp.find_last_of("/\\");
  const std::string parent = sep == std::string::npos ? std::string() : sp.substr(0, sep);
  (void)detail::MakeDirs(parent, kLogDirMode);  // a failure shows when the first line is written
  const std::string_view last =
      sep == std::string::npos ? sp : std::string_view(sp).substr(sep + 1);
  // With service "zel", a missing "./zellogs" has no dot in its last part and gives
  // "./zellogs/zel"; "logs/app.txt" is returned as it is.
  return last.find('.') == std::string_view::npos ? join() : sp;
}

namespace detail {

std::shared_ptr<Logger> newLogger(const std::string& /*appName*/, const std::string& serviceName,
                                  const std::vector<LogOption>& opts) {
  auto logger = std::make_shared<Logger>();
  logOptions o;
  o.formatter = NewDefaultFormatter();
  // Options run in the order given, so a later one overrides an earlier one for the same setting.
  for (const auto& opt : opts) opt(o);
  if (!o.formatter) o.formatter = NewDefaultFormatter();

  logger->SetLevel(o.level);
  logger->SetFormatter(o.formatter);

  const std::string pattern = SavePrefix(o.sp, serviceName) + ".%Y%m%d.log";
  auto writer = std::make_shared<RotatingWriter>(pattern, std::chrono::hours(24) * o.days);
  // The writer's own lines look like the others, at warning level.
  writer->SetDayCap(
      o.maxDayBytes,
      [formatter = o.formatter](std::string_view message, std::chrono::system_clock::time_point t) {
        return formatter->Format(Entry{nullptr, t, Level::kWarn, std::string(message), {}});
      });
  logger->AddHook(std::make_shared<FileHook>(o.formatter, std::move(writer)));
  return logger;
}

}  // namespace detail

void SetTraceFunc(TraceFunc fn) {
  traceSlot().store(fn ? std::make_shared<const TraceFunc>(std::move(fn)) : nullptr);
}

void ReplaceLogger(std::shared_ptr<Logger> logger) {
  // Null is ignored, which lets callers use the result of DefaultLogger without a test.
  if (logger) loggerSlot().store(std::move(logger));
}

std::shared_ptr<Logger> DefaultLogger() {
  return loggerSlot().load();
}

std::string TraceIdFromContext(const Context& ctx) {
  if (ctx.empty()) return {};
  const std::any* v = ctx.Value(kTraceIdKey);
  if (!v) return {};
  // any_cast matches the stored type exactly, so each accepted text type needs its own test; a
  // value of another type gives an empty id.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  // A null pointer must become "" here, since a std::string cannot be built from null.
  if (const auto* s = std::any_cast<const char*>(v)) return *s ? *s : "";
  if (const auto* s = std::any_cast<std::string_view>(v)) return std::string(*s);
  return {};
}

std::string GetTraceId(const Context& ctx) {
  // Loaded once, so the test and the call use the same function even if SetTraceFunc runs in
  // between.
  const auto fn = traceSlot().load();
  return fn && *fn ? (*fn)(ctx) : std::string();
}

void initLog() {
  std::string warning;
  const std::uint64_t cap = DayCapFromSetting(std::getenv("ZEL_LOG_MAX_MB"), &warning);
  if (!warning.empty()) detail::WriteNotice(warning);
  auto logger = NewLogger("trelvanix", "zel", WithSavePath("./zellogs"), WithMaxSaveDays(3),
                          WithMaxDayBytes(cap));
  SetTraceFunc(TraceIdFromContext);
  logger->SetLevel(Level::kInfo);
  ReplaceLogger(logger);
  // With the own output discarding, the file hook is the one target left, and Logger::Drops can
  // turn lines away before they are made.
  logger->SetOutput(DiscardOutput());
  // The directory and the day's file keep the modes they are created with
  // (0700 and 0600): a world-writable log directory would let another user
  // plant a link under tomorrow's file name, and a readable one shows them
  // addresses and devices.
}

void FinishLog() {
  // A FileHook registers for all levels, so looking at one level finds it once; going through
  // every level would finish the same writer repeatedly.
  for (const auto& hook : DefaultLogger()->Hooks(Level::kInfo)) {
    if (auto* file = dynamic_cast<FileHook*>(hook.get())) file->Writer()->Finish();
  }
}

std::string JoinValues() {
  return {};
}

namespace detail {

std::string JoinPieces(const std::vector<Piece>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The values 1, 2, "a", 3 become "1 2a3".
    if (i > 0 && !pieces[i - 1].is_text && !pieces[i].is_text) out += ' ';
    out += pieces[i].text;
  }
  return out;
}

bool Enabled(Level level) {
  const std::shared_ptr<Logger> logger = DefaultLogger();
  // A line past the day's cap is dropped before its message is made.
  return logger->IsLevelEnabled(level) && !logger->Drops(level);
}

void Emit(Level level, std::string message, bool traced, const Context* ctx) {
  Fields fields;
  // A traced entry gets the field even when the id is empty, and the line then shows "trace_id="
  // with nothing after it.
  if (traced) fields.emplace_back("trace_id", ctx ? GetTraceId(*ctx) : std::string());
  DefaultLogger()->Log(level, std::move(message), std::move(fields));
}

}  // namespace detail

}  // namespace zel::tracelog
