// Owners of posix_spawn's attribute and file-action objects, and one spawn
// call over them, shared by the detached start and the tool runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace zel::client::process {

// Every child starts with an empty signal mask and SIGPIPE at its default:
// the client ignores SIGPIPE, and an ignored signal would survive the exec.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  void AddFlags(short flags);
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // The child's descriptor fd becomes the null device.
  void OpenNull(int fd, int flags);
  // The child's descriptor `to` becomes a copy of our `from` (which may be
  // close-on-exec here; the copy is not).
  void Dup2(int from, int to);
  // The child keeps no descriptor from fd upwards.
  void CloseFrom(int fd);
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// argv[0] is the program name the child sees. With searchPath, `path` is
// looked up on PATH. Returns the child's process id.
Result<long> Spawn(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const SpawnAttributes& attrs,
                   const SpawnFileActions& actions, bool searchPath);

}  // namespace zel::client::process
