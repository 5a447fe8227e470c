// The words for an error code of the operating system or of Asio, as a user
// reads them in a message. One implementation per platform
// (error_text_posix.cpp, error_text_windows.cpp).
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace zel {

// ec.message(), except for the system's own codes on Windows, whose C
// runtime knows no Winsock texts ("Unknown error (10048)"): there the
// system's message or, where it has none (Wine), a short text of our own,
// with the number.
std::string ErrorCodeText(const boost::system::error_code& ec);

}  // namespace zel
