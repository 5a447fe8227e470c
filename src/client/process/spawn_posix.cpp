/*
 * Wraps posix_spawn: two owner classes hold the attributes and file actions from construction to
 * destruction, and Spawn combines them with the arguments and environment. A caller fills both
 * objects first and keeps them alive through Spawn, which only reads them. The child carries out
 * file actions in the order they were added, so the order of those calls matters.
 */
#include "client/process/spawn_posix.h"

#include <fmt/format.h>

#include <cstring>

namespace zel::client::process {

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  AddFlags(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

void SpawnAttributes::AddFlags(short flags) {
  // posix_spawnattr_setflags replaces the whole set, so the bits are gathered in flags_; passing
  // only the new ones would switch off the constructor's signal settings.
  flags_ = static_cast<short>(flags_ | flags);
  posix_spawnattr_setflags(&attr_, flags_);
}

SpawnFileActions::SpawnFileActions() {
  posix_spawn_file_actions_init(&actions_);
}
SpawnFileActions::~SpawnFileActions() {
  posix_spawn_file_actions_destroy(&actions_);
}

void SpawnFileActions::OpenNull(int fd, int flags) {
  posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
}

void SpawnFileActions::Dup2(int from, int to) {
  posix_spawn_file_actions_adddup2(&actions_, from, to);
}

void SpawnFileActions::CloseFrom(int fd) {
  posix_spawn_file_actions_addclosefrom_np(&actions_, fd);
}

Result<long> Spawn(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const SpawnAttributes& attrs,
                   const SpawnFileActions& actions, bool searchPath) {
  // Both arrays borrow the strings' memory, so argv and env must stay unchanged until the spawn
  // returns; a null pointer ends each array.
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc =
      searchPath
          ? posix_spawnp(&pid, path.c_str(), actions.get(), attrs.get(), cargv.data(), cenv.data())
          : posix_spawn(&pid, path.c_str(), actions.get(), attrs.get(), cargv.data(), cenv.data());
  // The posix_spawn calls return the error number instead of reporting it through errno.
  if (rc != 0) return Error(fmt::format("{}: {}", path, std::strerror(rc)));
  return static_cast<long>(pid);
}

}  // namespace zel::client::process
