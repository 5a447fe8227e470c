// The trace log's process-wide log functions. Lines go to the daily file
// "zellogs/zel.YYYYMMDD.log" (after initLog) and never to the console.
//
// Formats use {fmt} syntax ("{}" where a printf-style "%v" would stand).
// Values render as: text unchanged, numbers in decimal, zel::Error as its
// text ("<nil>" when none); records go through zel::Record (base/render.h).
// Tokens must be passed through zel::MaskToken before they reach a line.
//
// Thread-safe: callable from any thread at any time after load.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zel::tracelog {

enum class Level : unsigned {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Start-up configuration of both roles: daily files under ./zellogs, 3 days,
// each capped at ZEL_LOG_MAX_MB MiB (64 by default; another value is warned
// of on standard error).
void initLog();

// For a process that stops: the day's file gets the count of the lines its
// cap dropped, when there were any.
void FinishLog();

// The trace id of ctx ("X-TRACE-ID" when it holds text), else "".
std::string GetTraceId(const Context& ctx);

namespace detail {
// Writes one entry through the default logger. With `traced` the entry gets
// the field trace_id = GetTraceId(ctx).
void Emit(Level level, std::string message, bool traced, const Context* ctx);
bool Enabled(Level level);
}  // namespace detail

template <typename... Args>
void TraceError(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kError)) return;
  detail::Emit(Level::kError, fmt::format(f, std::forward<Args>(args)...), true, &ctx);
}
template <typename... Args>
void TraceWarn(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kWarn)) return;
  detail::Emit(Level::kWarn, fmt::format(f, std::forward<Args>(args)...), true, &ctx);
}
template <typename... Args>
void TraceInfo(const Context& ctx, fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kInfo)) return;
  detail::Emit(Level::kInfo, fmt::format(f, std::forward<Args>(args)...), true, &ctx);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kError)) return;
  detail::Emit(Level::kError, fmt::format(f, std::forward<Args>(args)...), false, nullptr);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kWarn)) return;
  detail::Emit(Level::kWarn, fmt::format(f, std::forward<Args>(args)...), false, nullptr);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Enabled(Level::kInfo)) return;
  detail::Emit(Level::kInfo, fmt::format(f, std::forward<Args>(args)...), false, nullptr);
}

namespace detail {
struct Piece {
  std::string text;
  bool is_text;
};
template <typename T>
Piece ToPiece(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(value)), true};
  } else {
    return {fmt::format("{}", value), false};
  }
}
std::string JoinPieces(const std::vector<Piece>& pieces);
}  // namespace detail

// The values in their default text form, joined; a blank goes between two
// neighbours only when neither of them is text.
std::string JoinValues();
template <typename... Args>
std::string JoinValues(const Args&... values) {
  return detail::JoinPieces({detail::ToPiece(values)...});
}

template <typename... Args>
void Info(Args&&... values) {
  if (!detail::Enabled(Level::kInfo)) return;
  detail::Emit(Level::kInfo, JoinValues(values...), false, nullptr);
}

}  // namespace zel::tracelog
