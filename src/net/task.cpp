/*
 * Rethrows the exception a task left, if any, to learn its type: only a std::exception adds its
 * text to the line.
 */
#include "net/task.h"

#include "tracelog/log.h"

namespace zel::net {

void LogEscaped::operator()(std::exception_ptr escaped) const {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& x) {
    tracelog::Errorf("{} failed:{}", what, x.what());
  } catch (...) {
    tracelog::Errorf("{} failed", what);
  }
}

}  // namespace zel::net
