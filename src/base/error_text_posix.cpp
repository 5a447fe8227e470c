/*
 * Passes on the text that the code's own category supplies.
 */
#include "base/error_text.h"

namespace zel {

std::string ErrorCodeText(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace zel
