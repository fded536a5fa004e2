/*
 * Helpers for shell commands: they flag commands that would wait for interactive input, label
 * dangerous patterns, choose a timeout and shorten long output. Each keeps its regex rules in a
 * function-local static that is built once and scanned in order. detectInteractiveCommand returns
 * the first matching hint, dangerousCommandLabels collects every matching label and delegates to
 * dangerousPosixLabels outside the Windows profile, and getSmartTimeoutMs returns the first
 * matching duration. truncateShellOutput keeps the head and tail of any text over the limit.
 */
#include "tools/exec_support.h"

#include <cmath>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/posix_command.h"

namespace veltra::tools {

using base::Regex;

// Rules are tested in order and the first match decides, so "start wt" returns the start rule's
// hint, not the wt one. Patterns anchored with ^ and $ flag only a bare program name such as
// "python" or "bash", so "python x.py" passes.
std::optional<std::string> detectInteractiveCommand(std::string_view command,
                                                    platform::Profile profile) {
  struct Rule {
    Regex re;
    std::string hint;
  };
  static const std::string awsWindows =
      "aws configure is interactive. Use ask_human to ask the user to set credentials, or set env "
      "vars directly: $env:AWS_ACCESS_KEY_ID / $env:AWS_SECRET_ACCESS_KEY.";
  static const std::string awsLinux =
      "aws configure is interactive. Use ask_human to ask the user to set credentials, or set env "
      "vars directly: export AWS_ACCESS_KEY_ID=... / export AWS_SECRET_ACCESS_KEY=....";
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> r;
    auto add = [&](const char* p, std::string hint) {
      // Every rule is compiled with the "i" flag, so "WSL" and "Python" match as well.
      r.push_back({Regex(p, "i"), std::move(hint)});
    };
    add(R"(^\s*(?:wsl|wsl\.exe)\s*(?:-d\s+\S+\s*)?(?:-u\s+\S+\s*)?(?:~)?\s*$)",
        "wsl without a command opens an interactive shell that will hang. Use run_wsl "
        "{\"command\": "
        "\"your-command\"} to run a specific command inside WSL.");
    add(R"(^\s*(?:bash|sh|zsh|fish)\s*$)",
        "bash/sh without -c opens an interactive shell. Use run_wsl {\"command\": \"bash -c "
        "'your_command'\"} instead.");
    add(R"(^\s*(?:cmd|cmd\.exe)\s*(?:\/k\s*)?\s*$)",
        "cmd without /c opens an interactive CMD window. Use run_cmd {\"command\": "
        "\"your-command\"} "
        "to run a specific command.");
    add(R"(^\s*(?:powershell|powershell\.exe|pwsh)\s*(?:-noexit\s*)?\s*$)",
        "powershell without -Command opens an interactive session. Use run_command {\"command\": "
        "\"your-command\"} instead.");
    add(R"(\b(?:start|Start-Process)\s+(?:"[^"]*")?(?:cmd|powershell|pwsh|wsl|wt|WindowsTerminal)\b)",
        "This would open a GUI terminal window the agent cannot interact with. Run commands "
        "directly "
        "via run_command / run_cmd / run_wsl instead.");
    add(R"(\bwt(?:\.exe)?\b)",
        "Opening Windows Terminal is not useful in an agent context — it opens a window the agent "
        "cannot read. Use run_command / run_cmd / run_wsl to execute commands directly.");
    add(R"(\bgh\s+auth\s+(?:login|refresh)\b)",
        "gh auth login/refresh requires a browser interaction that cannot be automated here. Use "
        "ask_human {\"question\": \"Please run `gh auth login` in your terminal and tell me when "
        "it "
        "succeeds.\"} instead.");
    add(R"(\bnpm\s+(?:login|adduser)\b)",
        "npm login prompts for credentials interactively and will hang. Use ask_human to ask the "
        "user to run it in their own terminal.");
    add(R"(\baz\s+login\b)",
        "az login opens a browser auth flow. Use ask_human to ask the user to authenticate, then "
        "continue.");
    add(R"(\bgcloud\s+auth\s+login\b)",
        "gcloud auth login opens a browser auth flow. Use ask_human to ask the user to "
        "authenticate.");
    add(R"(\bdocker\s+login\b(?!\s+.*--password-stdin))",
        "docker login without --password-stdin prompts interactively. Use: echo $PASSWORD | docker "
        "login --username $USER --password-stdin, or use ask_human.");
    // The empty hint marks the rule whose text depends on the profile; the loop below picks that
    // text.
    add(R"(\baws\s+configure\b)", "");  // profile text, filled below
    add(R"(^\s*(?:python|python3|python\.exe)\s*(?:-i\s*)?\s*$)",
        "python without a script opens an interactive REPL. Use run_command {\"command\": \"python "
        "-c 'your_code'\"} instead.");
    add(R"(^\s*(?:node|node\.exe)\s*(?:--inspect\s*)?\s*$)",
        "node without a script opens an interactive REPL. Use run_command {\"command\": \"node -e "
        "'your_code'\"} instead.");
    add(R"(^\s*(?:irb|rails\s+console|php\s+-a|R)\s*$)",
        "This opens an interactive REPL that will hang. Use ask_human if you need the user to run "
        "interactive code, or pass a script file/command instead.");
    // The lookahead lets a database CLI through when -e, --execute, --command or -c followed by
    // whitespace appears later, so psql -c "select 1" is not flagged.
    add(R"(^\s*(?:mysql|psql|sqlite3|redis-cli|mongo|mongosh)\b(?!.*(?:-e|--execute|--command|-c)\s))",
        "Running a database CLI without an inline query opens an interactive session. Pass the "
        "query "
        "directly: mysql -e \"SELECT ...\" or psql -c \"SELECT ...\".");
    // ssh passes only when -T or a BatchMode option appears later on the line.
    add(R"(^\s*ssh\b(?!.*(?:-T\b|-o\s*BatchMode)))",
        "ssh without BatchMode opens an interactive session that will hang. For running a remote "
        "command use: ssh user@host \"command\". For auth setup, use ask_human.");
    return r;
  }();
  for (auto& rule : rules) {
    if (!rule.re.test(command)) continue;
    // Windows gets the $env: hint and every other profile gets the export hint.
    if (rule.hint.empty()) return profile == platform::Profile::Windows ? awsWindows : awsLinux;
    return rule.hint;
  }
  return std::nullopt;
}

std::vector<std::string> dangerousCommandLabels(std::string_view command,
                                                platform::Profile profile) {
  // Only the Windows profile uses the rules below.
  if (profile != platform::Profile::Windows) return dangerousPosixLabels(command);
  struct Rule {
    Regex re;
    const char* label;
  };
  // Unlike the interactive check, every matching rule adds its label, so "shutdown & reg add x"
  // yields two labels. The first pattern has no "i" flag, so it matches lowercase only; the others
  // match any case.
  static const std::vector<Rule> rules = {
      {Regex(R"(rm\s+-rf\s+[\/\\])"), "Recursive deletion of root"},
      {Regex(R"(format\s+[a-z]:)", "i"), "Drive formatting"},
      {Regex(R"(del\s+[\/\\]\*|del\s+\*\.\*)", "i"), "Wildcard deletion"},
      {Regex(R"(shutdown|restart|reboot)", "i"), "System shutdown/restart"},
      {Regex(R"(reg\s+(delete|add))", "i"), "Registry modification"},
      {Regex(R"(:(bomb|fork))", "i"), "Fork bomb pattern"},
      {Regex(R"(>\s*[\/\\](dev|proc))", "i"), "Writing to system paths"},
  };
  std::vector<std::string> labels;
  for (auto& r : rules)
    if (r.re.test(command)) labels.push_back(r.label);
  return labels;
}

std::int64_t getSmartTimeoutMs(std::string_view command, std::optional<double> seconds) {
  // An explicit finite, nonzero seconds value wins and is truncated toward zero, so 2.5 gives 2500
  // ms. Zero, NaN and infinity fall through to the rules.
  if (seconds && *seconds != 0 && std::isfinite(*seconds))
    return static_cast<std::int64_t>(*seconds * 1000);
  struct Rule {
    Regex re;
    std::int64_t ms;
  };
  // The patterns are lowercase and are tested against the lowercased command, and the first match
  // decides: "npm install" gives 120000 ms and "apt-get install x" gives 300000 ms. "apt install"
  // hits the install rule before the shorter update rule.
  static const std::vector<Rule> rules = {
      {Regex(R"(\b(?:apt|apt-get|aptitude)\b.*\b(?:install|upgrade|dist-upgrade|full-upgrade)\b)"),
       300000},
      {Regex(R"(\b(?:apt|apt-get)\b.*\b(?:update|autoremove|clean|autoclean)\b)"), 120000},
      {Regex(R"(\b(?:apt-cache|apt)\b.*\b(?:search|show|list|depends|rdepends)\b)"), 60000},
      {Regex(R"(\b(?:npm|pnpm|yarn|bun)\s+install\b)"), 120000},
      {Regex(R"(\b(?:npm|pnpm|yarn|bun)\s+(?:run\s+)?(?:build|compile|bundle)\b)"), 180000},
      {Regex(R"(\bbrew\s+(?:install|upgrade)\b)"), 180000},
      {Regex(R"(\bconda\s+install\b)"), 180000},
      {Regex(R"(\bdpkg\s+-i\b)"), 60000},
      {Regex(R"(\b(?:wget|curl)\b.*(?:https?:\/\/|\.(?:tar|zip|exe|deb|rpm)\b))"), 120000},
      {Regex(R"(\brsync\b)"), 120000},
      {Regex(R"(\bscp\b)"), 120000},
      {Regex(R"(\btar\s+-?[a-z]*[xcz])"), 120000},
  };
  auto lower = base::jsToLowerCase(command);
  for (auto& r : rules)
    if (r.re.test(lower)) return r.ms;
  // Commands that match no rule get 30 seconds.
  return 30000;
}

std::string truncateShellOutput(std::string_view text, std::size_t limit, std::string_view label) {
  auto length = base::utf16Length(text);
  if (length <= limit) return std::string(text);
  // Lengths are in UTF-16 units. Over the limit, 60% of it is kept from the start and 40% from the
  // end, with integer division: limit 1000 keeps 600 and 400, and limit 7 keeps 4 and 2.
  std::size_t head = limit * 6 / 10;
  std::size_t tail = limit * 4 / 10;
  auto first = base::utf16Prefix(text, head);
  auto last = base::utf16Suffix(text, tail);
  // Hidden is derived from the pieces' actual lengths, so 5000 units with limit 1000 reports 4000
  // hidden, grouped for display.
  auto hidden = length - base::utf16Length(first) - base::utf16Length(last);
  return first + "\n\n… [" + std::string(label) +
         " truncated: " + base::formatGrouped(static_cast<std::int64_t>(hidden)) +
         " chars hidden — use a more targeted command or pipe through head/tail] …\n\n" + last;
}

}  // namespace veltra::tools
