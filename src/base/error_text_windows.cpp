#include "base/error_text.h"

#include "base/text_windows.h"

namespace zel {

std::string ErrorCodeText(const boost::system::error_code& ec) {
  // Asio reports Winsock and other Win32 codes in the system category.
  if (ec.category() == boost::system::system_category()) {
    return win::ErrorText(static_cast<unsigned long>(ec.value()));
  }
  return ec.message();
}

}  // namespace zel
