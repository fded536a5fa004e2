// Child processes: spawned from an argument list (never through a shell of ours), output decoded
// as UTF-8 and delivered to the core loop, killed as a whole process group.
//
// Every child starts in a session and process group of its own, so that killing it also ends what
// it started (a shell's pipeline, a build's compilers) and it cannot read from our terminal. When
// the child itself exits, whatever is left of its group is killed too and its pipes are read for
// a short grace period only: a stray grandchild holding the pipe open cannot keep a run from
// finishing.
//
// Threads: `spawn`, `kill`, `runToCompletion` and the callbacks run on the core loop. Waiting for
// the child and reading its pipes happen on one reader thread per child, which hands output to the
// core loop in batches: what was read while the core loop was busy arrives as one chunk, and once
// kOutputHighWaterBytes wait for the core loop the reader stops reading, so that a child flooding
// its output blocks on its full pipe instead of filling our memory or the core loop's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace veltra::platform {

struct SpawnOptions {
  // argv[0] is looked up in PATH when it has no slash. Must not be empty.
  std::vector<std::string> argv;
  // Working directory; empty inherits ours.
  std::string cwd;
  // Variables set on top of this process's environment (an empty value sets an empty variable).
  std::map<std::string, std::string> env;
  // True: the child's standard input is a pipe that Process::writeStdin feeds; false: /dev/null.
  bool pipeStdin = false;
};

// Output read from one child but not yet taken by the core loop. A delivered chunk is at most this
// plus one read (64 KiB).
inline constexpr std::size_t kOutputHighWaterBytes = 256u << 10;

enum class OutputStream { Stdout, Stderr };
inline const char* streamName(OutputStream s) {
  return s == OutputStream::Stdout ? "stdout" : "stderr";
}

struct ProcessExit {
  // The exit status when the child exited normally.
  std::optional<int> code;
  // The terminating signal when it was killed by one (0 otherwise).
  int signal = 0;
  // Non-empty when the child could not be started (then `code` is empty).
  std::string spawnError;
};

struct ProcessCallbacks {
  // A decoded chunk (never empty; a code point split across reads is joined). Chunks of one
  // stream arrive in order; text read while the core loop was busy is joined into one chunk.
  std::function<void(OutputStream, const std::string&)> onOutput;
  // Called once, after the last chunk.
  std::function<void(const ProcessExit&)> onExit;
};

// A started child. Owned by shared pointers: the reader side keeps it alive until the exit has
// been delivered, so a caller may drop its handle early.
class Process {
 public:
  virtual ~Process() = default;
  // The child's pid (also its process group id); 0 when the spawn failed.
  virtual int pid() const = 0;
  // True until the exit has been delivered on the core loop.
  virtual bool running() const = 0;
  // Kills the child's whole process group (SIGKILL). Harmless after exit. Core loop.
  virtual void kill() = 0;
  // The exit, once delivered. Core loop.
  virtual const std::optional<ProcessExit>& exitStatus() const = 0;
  // Waits for the exit. Core loop.
  virtual base::Task<ProcessExit> wait() = 0;
  // Writes to the child's standard input (spawned with pipeStdin). Writes are delivered whole and
  // in call order; a full pipe is waited for without blocking the core loop. Throws base::Error
  // when the pipe is closed, the child is gone or it was spawned without pipeStdin. Core loop.
  virtual base::Task<void> writeStdin(std::string data);
  // Closes the child's standard input (end of file for the child). Harmless when closed. Core loop.
  virtual void closeStdin() {}
};

// Starts processes. The running program uses the operating system's launcher; tests may install
// a scripted one.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Never throws for a child that cannot start: the returned process delivers an exit with
  // `spawnError` (asynchronously, on the core loop). Core loop.
  virtual std::shared_ptr<Process> spawn(const SpawnOptions& options,
                                         ProcessCallbacks callbacks) = 0;
};

// The launcher in use (the OS one unless replaced). Core loop.
ProcessLauncher& processLauncher();
// Replaces the launcher (nullptr restores the OS one). The caller keeps ownership. Tests only.
void setProcessLauncherForTesting(ProcessLauncher* launcher);
// The operating system's launcher.
ProcessLauncher& systemProcessLauncher();

// ---------------------------------------------------------------------------------------------
// Run to completion.

enum class RunOutcome { Exited, TimedOut, Aborted, SpawnFailed };

struct RunResult {
  RunOutcome outcome = RunOutcome::Exited;
  ProcessExit exit;        // meaningful for Exited (and partly for the others)
  std::string stdoutText;  // what the child wrote, decoded (within maxCapturedBytes)
  std::string stderrText;
  std::size_t droppedBytes = 0;  // dropped from the middle of the streams
  int pid = 0;
};

struct RunOptions {
  // 0 or less: no time limit.
  std::int64_t timeoutMs = 0;
  // Aborting it kills the process group at once.
  base::SignalPtr signal;
  // Receives each chunk as it arrives (optional).
  std::function<void(OutputStream, const std::string&)> onOutput;
  // Bytes kept per stream in the result (0: all). Beyond it the first and the last half are kept
  // and the middle is dropped, so that a flood of output cannot exhaust memory.
  std::size_t maxCapturedBytes = 0;
};

// Spawns and waits. On time-out or abort the process group is killed before this returns; the
// outcome says which. Never throws. Core loop.
base::Task<RunResult> runToCompletion(SpawnOptions spawn, RunOptions options);

// True when a process with this pid exists (kill(pid, 0)); any thread. For tests and diagnostics.
bool processExists(int pid);

}  // namespace veltra::platform
