// libprotobuf writes its complaints (for instance a string field that is not
// valid UTF-8) to standard error. zel never writes to the console outside its
// own messages, so the library's lines are caught here instead: the last one
// of each thread is kept so that the caller can turn it into an error text.
#pragma once

#include <string>

namespace zel::proto {

// Installs the handler; idempotent and thread-safe. Also runs at load time of
// any program that links this library's codec users.
void QuietProtobufLog();

// The last line libprotobuf logged on this thread since the previous call,
// or "" when there was none. Clears it.
std::string TakeProtobufMessage();

}  // namespace zel::proto
