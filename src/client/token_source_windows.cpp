// Who may read a token file on Windows. Access there is an access-control
// list inherited from the folder (a user's profile is private by default);
// reading and judging the list is not done, so no warning is given.
#include "client/token_source.h"

namespace zel::client::detail {

std::string OthersMayRead(const std::string& /*path*/) {
  return {};
}

}  // namespace zel::client::detail
