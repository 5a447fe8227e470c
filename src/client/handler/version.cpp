/*
 * Prints the version to standard output through a command whose action shares ownership of the
 * handler, so `Command()` needs a handler already held by a shared_ptr.
 */
#include "client/handler/version.h"

#include <iostream>

#include "client/version.h"

namespace zel::client {

cli::Command VersionHandler::Command() {
  cli::Command c;
  c.Name = "version";
  c.Aliases = {"v"};
  c.Usage = "show zel version";
  c.Action = [self = shared_from_this()](cli::Invocation& ctx) { return self->handle(ctx); };
  return c;
}

Error VersionHandler::handle(cli::Invocation&) {
  versionPrinter(std::cout);
  return Error();
}

}  // namespace zel::client
