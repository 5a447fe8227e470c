// `version` (alias `v`): the version printer as a command.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace zel::client {

// Create with std::make_shared: the command's action keeps the handler alive.
class VersionHandler : public std::enable_shared_from_this<VersionHandler> {
 public:
  cli::Command Command();
  Error handle(cli::Invocation& ctx);
};

}  // namespace zel::client
