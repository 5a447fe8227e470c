// zel: one executable, two roles (client, and the server it starts).
#include <csignal>
#include <string>
#include <vector>

#include "app/init_command.h"
#include "cli/cli.h"
#include "client/zel_client.h"
#include "tracelog/log.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  // A write to a peer that went away is an error value, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  zel::tracelog::initLog();

  std::vector<std::string> args(argv, argv + argc);
  // The completion switch must stay last, where the facility looks for it.
  bool complete = args.size() > 1 && args.back() == zel::cli::kCompletionSwitch;
  if (complete) args.pop_back();
  args = zel::app::initCommand(args);
  if (complete) args.push_back(zel::cli::kCompletionSwitch);

  auto client = zel::client::NewZELClient();
  if (zel::Error err = client->App.Run(args)) zel::client::AdaptErrorMsgQuit(err);
  return 0;
}
