// Reads POSIX shell text the way bash would split it, far enough to tell what a command will run:
// simple commands separated by ; & && || | and line breaks, quoting and escapes, command and
// process substitutions, redirection targets, here-documents, and the wrappers that run another
// command (sudo, env, nohup, timeout, xargs, find -exec, bash -c, eval ...).
//
// Used for the destructive-command check and the outright refusals of the `linux` profile (and
// for bash commands run in WSL under the `windows` profile). It errs on the side of reporting:
// text it cannot place is still read as commands. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltra::tools {

struct PosixCommand {
  std::string program;              // base name of the program ("/bin/rm" gives "rm"); may be empty
  std::vector<std::string> args;    // unquoted words after the program
  std::vector<std::string> writes;  // targets of output redirections (> >> &> >| 1> 2>)
  bool argsFromInput = false;       // run by xargs: more arguments come from its input
};

// Every command the text would run, wrappers unwrapped and nested command texts (substitutions,
// bash -c, eval, env -S, su -c, watch, find -exec) read as well.
std::vector<PosixCommand> readPosixCommands(std::string_view text);

// The POSIX counterparts of the destructive categories: deletion (rm, unlink, shred, truncate,
// find -delete), disks (mkfs, dd/redirection to a device, partitioners, wipefs), services
// (systemctl stop/disable/mask, service ... stop), shutdown and reboot, process kills (kill,
// pkill, killall), package removal (apt/dpkg/pip/npm -g ...), log clearing (journalctl --vacuum),
// network resets (ip ... flush/delete, iptables -F, nmcli ... delete, ufw reset), fork bombs.
bool isDestructivePosixCommand(std::string_view text);

// The outright refusals of `exec` read as POSIX shell text. Labels, in this order and each at most
// once: "Recursive deletion of root", "Drive formatting", "Wildcard deletion",
// "System shutdown/restart", "Fork bomb pattern", "Writing to system paths".
std::vector<std::string> dangerousPosixLabels(std::string_view text);

}  // namespace veltra::tools
