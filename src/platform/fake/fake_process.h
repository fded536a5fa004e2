// A scripted process launcher for tests: records every spawn and answers with scripted output and
// exit, or hangs until killed. Core loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace veltra::platform {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  struct Script {
    std::string stdoutText;
    std::string stderrText;
    std::optional<int> code = 0;
    bool hang = false;       // runs until killed (then exits by SIGKILL)
    std::string spawnError;  // non-empty: the spawn fails
  };

  // Decides the answer per spawn; the default exits 0 without output.
  std::function<Script(const SpawnOptions&)> respond;
  std::vector<SpawnOptions> spawned;
  int kills = 0;

  std::shared_ptr<Process> spawn(const SpawnOptions& options, ProcessCallbacks callbacks) override;
};

// Installs a fake launcher for the lifetime of the guard.
class ScopedFakeLauncher {
 public:
  ScopedFakeLauncher() { setProcessLauncherForTesting(&launcher); }
  ~ScopedFakeLauncher() { setProcessLauncherForTesting(nullptr); }
  FakeProcessLauncher launcher;
};

}  // namespace veltra::platform
