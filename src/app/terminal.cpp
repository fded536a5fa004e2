/*
 * Each call opens /dev/tty, the controlling terminal, and closes it again, so questions reach the
 * user even when the standard streams are redirected. haveTerminal also requires standard input to
 * be a terminal.
 */
#include "app/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"

namespace veltra::app {

std::optional<std::string> readLineOnTerminal(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (write(fd, prompt.data(), prompt.size()) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  char c;
  bool any = false;
  // Reads one byte at a time so nothing after the newline is consumed. End of input before any
  // byte gives nullopt, while a last line without a newline is returned as read.
  while (read(fd, &c, 1) == 1) {
    any = true;
    if (c == '\n') break;
    answer += c;
  }
  close(fd);
  if (!any) return std::nullopt;
  return answer;
}

bool askOnTerminal(const std::string& question) {
  auto answer = readLineOnTerminal(question + " [y/N] ");
  if (!answer) return false;
  auto a = base::asciiLower(base::jsTrim(*answer));
  return a == "y" || a == "yes";
}

bool haveTerminal() {
  if (!isatty(STDIN_FILENO)) return false;
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace veltra::app
