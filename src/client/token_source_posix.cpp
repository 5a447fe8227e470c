// Who may read a token file on POSIX systems: its permission bits.
#include <sys/stat.h>

#include <fmt/format.h>

#include "client/token_source.h"

namespace zel::client::detail {

std::string OthersMayRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // it was just read; nothing to warn of
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return fmt::format("mode {:04o}", st.st_mode & 07777);
}

}  // namespace zel::client::detail
