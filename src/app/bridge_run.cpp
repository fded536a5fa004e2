/*
 * Supports a bridge run: waiting on the core loop for an interrupt or a quit, writing the main
 * window's origin and token to a file named by an environment variable, and launching xdg-open
 * without waiting on it.
 */
#include "app/bridge_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/cli.h"

extern char** environ;

namespace veltra::app {

base::Task<void> waitForStop(base::Promise<void> quit) {
  auto signal = interruptSignal();
  // When the interrupt has already fired, this returns at once; otherwise the abort callback
  // resolves the same quit promise a caller may resolve, so either one ends the await.
  if (!signal->aborted()) {
    auto onStop = [quit]() mutable { quit.resolve(); };
    signal->onAbort(std::move(onStop));
    co_await quit.get();
  }
}

void writeBridgeInfo(const bridge::BridgeServer& server) {
  const char* path = std::getenv("VELTRA_BRIDGE_INFO");
  if (!path || !*path) return;
  std::string text = base::jsonStringify(
      base::Json{{"origin", server.origin()}, {"token", server.token(bridge::Role::Main)}});
  // Mode 0600 applies only when the file is created; O_TRUNC drops older content. A failed open
  // returns without writing.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

bool openWithDesktop(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so the opener's messages stay out of this
  // program's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // A detached thread reaps the child so it does not linger as a zombie, while the caller returns
  // at once.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace veltra::app
