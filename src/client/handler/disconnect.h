// `disconnect [<token>]`: asks the server to unlink one device (by its
// token) or every device, then tells the platform's tool to forget the local
// endpoint. The tool's outcome is only logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "client/handler/base.h"
#include "client/json_output.h"

namespace zel::client {

// Create with NewDisConnectHandler: the command's action keeps it alive.
class DisConnectHandler : public BaseHandler,
                          public std::enable_shared_from_this<DisConnectHandler> {
 public:
  using BaseHandler::BaseHandler;

  cli::Command Command();
  Error handle(cli::Invocation& ctx);
  // addr = the first positional argument, if there is one.
  void hasAddress(cli::Invocation& ctx);

  // The tokens of the linked devices, for shell completion: asked of a
  // server that runs already (none is started), within half a second,
  // without a log line; empty when none answers.
  std::vector<std::string> linkedTokens() const;

  std::string addr;  // a token; empty means every device
};

// Tells each device's tool (adb, hdc; none for iOS) to forget the local
// endpoint that connect handed it, waiting for each; the outcome is
// logged, said when the tool is missing (unless quiet), and returned as one
// row per device for --json.
JsonDoc ForgetInTools(const std::vector<bean::UnlinkedDevice>& devices, bool quiet = false);

std::shared_ptr<DisConnectHandler> NewDisConnectHandler(std::shared_ptr<const ClientConfig> config);

}  // namespace zel::client
