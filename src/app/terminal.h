// Questions to the user on the controlling terminal (/dev/tty), for confirmations and ask_human.
// The reads block: call them on a worker (base::offload).
#pragma once

#include <optional>
#include <string>

namespace veltra::app {

// Whether standard input is a terminal and /dev/tty can be opened.
bool haveTerminal();
// Asks "{question} [y/N] " and reads one line; true for y/yes (any case). False without a
// terminal.
bool askOnTerminal(const std::string& question);
// Writes `prompt` and reads one line (without the newline); nullopt without a terminal or at the
// end of input.
std::optional<std::string> readLineOnTerminal(const std::string& prompt);

}  // namespace veltra::app
