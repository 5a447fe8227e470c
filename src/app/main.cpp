// zel: one executable, two roles (client, and the server it starts); the
// environment picks the role.
#include <optional>
#include <string>
#include <vector>

#include "app/init_command.h"
#include "app/server_role.h"
#include "app/startup.h"
#include "cli/cli.h"
#include "client/zel_client.h"
#include "termtable/term_table.h"
#include "tracelog/log.h"

namespace {

// An unknown command or help topic.
constexpr int kUnknownCommandStatus = 3;
// A table line that does not fit its headers: a fault of ours, ended as a
// fatal error.
constexpr int kTableMisuseStatus = 1;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = zel::app::StartProcess(argc, argv);
  // The role is the environment's to say, and is settled before any other
  // thread runs (the server role takes its start signal out of it).
  std::optional<zel::app::ServerRole> serverRole;
  if (zel::app::InServerRole()) serverRole.emplace();
  zel::tracelog::initLog();

  // A completion request ends with the word under the cursor and the switch;
  // both stay last, where the facility looks for them.
  std::vector<std::string> tail;
  if (args.size() > 1 && args.back() == zel::cli::kCompletionSwitch) {
    std::size_t keep = args.size() > 2 ? 2 : 1;
    tail.assign(args.end() - static_cast<std::ptrdiff_t>(keep), args.end());
    args.resize(args.size() - keep);
  }
  args = zel::app::initCommand(args);
  args.insert(args.end(), tail.begin(), tail.end());

  zel::client::ServeHere serve;
  if (serverRole) serve = [&serverRole](int port) { return serverRole->Serve(port); };
  auto client = zel::client::NewZELClient(std::move(serve));
  const zel::Error err = client->App.Run(args);
  if (err.ok()) return 0;
  // Errors that were reported where they arose end the program with their
  // own status and no further line.
  if (err.is(zel::cli::errUnknownCommand)) return kUnknownCommandStatus;
  if (err.is(zel::termtable::errLineLength)) return kTableMisuseStatus;
  return zel::client::AdaptErrorMsg(err);
}
