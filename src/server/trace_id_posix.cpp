// Trace ids from libuuid, which reads the system's random source.
#include <uuid/uuid.h>

#include "server/handler.h"

namespace zel::server {

std::string newTraceId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace zel::server
