// `connect [--token-file=<path>|--token=<t>] <addr>`: asks the server to link a remote device,
// then hands the local endpoint to the platform's tool (adb or hdc; none for
// iOS).
#pragma once

#include <memory>
#include <string>

#include "cli/cli.h"
#include "client/handler/base.h"

namespace zel::client {

// Create with NewConnectHandler: the command's hooks keep the handler alive.
class ConnectHandler : public BaseHandler, public std::enable_shared_from_this<ConnectHandler> {
 public:
  using BaseHandler::BaseHandler;

  cli::Command Command();
  Error handle(cli::Invocation& ctx);
  // addr = the first positional argument, if there is one.
  void mustAddress(cli::Invocation& ctx);
  // token = the first of: the `token` option, ZEL_TOKEN, the token file's
  // first line (client/token_source.h); the error of a token file that
  // holds none.
  // Once per handler.
  Error resolveToken();
  // Before the server is made sure of: with an address, the token is taken
  // now, so that a missing or unusable one starts and dials nothing.
  Error prepare(cli::Invocation& ctx);

  std::string addr;
  std::string token;      // the `token` option's destination; then the token sent
  std::string tokenFile;  // the `token-file` option's destination ("-": standard input)

 private:
  std::vector<cli::Flag> parseFlags();

  bool tokenResolved_ = false;
};

std::shared_ptr<ConnectHandler> NewConnectHandler(std::shared_ptr<const ClientConfig> config);

}  // namespace zel::client
