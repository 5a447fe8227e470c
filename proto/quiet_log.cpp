#include "quiet_log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <utility>

namespace zel::proto {
namespace {

thread_local std::string tLastMessage;

void keepMessage(google::protobuf::LogLevel /*level*/, const char* /*file*/, int /*line*/,
                 const std::string& message) {
  tLastMessage = message;
}

// Load-time install, so that no code path reaches libprotobuf before it.
const bool kInstalled = [] {
  QuietProtobufLog();
  return true;
}();

}  // namespace

void QuietProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&keepMessage); });
}

std::string TakeProtobufMessage() {
  return std::exchange(tLastMessage, std::string());
}

}  // namespace zel::proto
