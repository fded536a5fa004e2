/*
 * Classifies, rewrites, cleans and runs shell commands. WindowsShell::executeWithStreaming is the
 * main path: it fills unset options from the defaults, and on the Windows profile it rewrites Unix
 * and legacy cmd commands into PowerShell unless cmd was asked for. It then refuses destructive
 * commands unless they are confirmed, picks the shell (explicit, or detectShell), builds the argv
 * and runs it through platform::runToCompletion. Outcomes become ShellError kinds, and stdout and
 * stderr pass through cleanCommandOutput. detectShell keeps a process-wide cache behind a mutex.
 * execute is the non-streaming variant that rewraps spawn failures.
 */
#include "tools/shell.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/posix_command.h"

namespace veltra::tools {

using base::Regex;

namespace {

// Programs that send a command to cmd when they are its first word (detectShellUncached) or when
// isCmdProgram is asked; entries are lowercase, so callers lowercase before looking up.
const std::set<std::string>& cmdPrograms() {
  static const std::set<std::string> s = {
      "systeminfo", "ipconfig", "netstat",   "ping",     "tracert",  "nslookup", "hostname",
      "tasklist",   "taskkill", "whoami",    "net",      "sc",       "reg",      "sfc",
      "chkdsk",     "diskpart", "bcdedit",   "shutdown", "gpupdate", "gpresult", "where",
      "where.exe",  "sort",     "sort.exe",  "findstr",  "find.exe", "timeout",  "icacls",
      "cacls",      "schtasks", "netsh",     "certutil", "cipher",   "compact",  "driverquery",
      "fsutil",     "mountvol", "openfiles", "pathping", "recover",  "replace",  "tree",
      "mode",       "more",     "fc",        "comp",     "subst",    "label",    "convert",
      "expand",     "makecab",  "runas",     "cmdkey",   "clip",     "powercfg", "lodctr",
      "typeperf",   "logman",   "wevtutil",  "msiexec",  "regsvr32"};
  return s;
}

// Splits on runs of white space (JS `split(/\s+/)` of a trimmed text).
std::vector<std::string> tokens(std::string_view s) {
  // The static regex is built once and shared by every call. A blank text gives an empty vector
  // rather than one empty token, so callers can test `empty()`; "  a   b " gives ["a", "b"].
  static const Regex ws(R"(\s+)");
  auto t = base::jsTrim(s);
  if (t.empty()) return {};
  return ws.split(t);
}

// Joins the elements from index `from` on; when `from` is at or past the end the result is "".
// Example: join({"x","y","z"}, ",", 1) gives "y,z".
std::string join(const std::vector<std::string>& v, std::string_view sep, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

// First word (up to white space) and the trimmed rest.
std::pair<std::string, std::string> splitFirstWord(std::string_view command) {
  // Finds the first white space character of the trimmed text; without one the whole text is the
  // word and the rest is "". "ls  -la  x" gives {"ls", "-la  x"}: the rest is trimmed at its ends
  // but keeps its inner spacing.
  static const Regex firstWs(R"(\s)");
  auto t = base::jsTrim(command);
  auto m = firstWs.exec(t);
  if (!m) return {t, ""};
  return {t.substr(0, m->position), base::jsTrim(std::string_view(t).substr(m->position))};
}

// Strips only when both ends hold the same quote character and there are at least two characters:
// "'a'" gives "a", "\"\"" gives "", and "'a\"" is returned unchanged.
std::string stripMatchingQuotes(const std::string& s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

std::string trimEnd(std::string s) {
  return base::jsTrimEnd(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Classification.

bool hasCmdContextPatterns(std::string_view command) {
  // Any single match marks syntax that only cmd understands, and it outranks every PowerShell sign
  // in isPowerShellCommand and detectShellUncached. The "&" pattern needs a character that is not
  // a quote, ">" or "&" before it and no "&" or quote after it, so "echo a & echo b" matches while
  // "a && b" and "2>&1" do not.
  static const std::vector<Regex> patterns = {
      Regex(R"(^cmd\s+\/[cCkK]\b)"),
      // A single "&" chaining two commands (not "&&", not a redirection such as 2>&1).
      Regex(R"([^"'>&]\s*&\s*[^&"'])"),
      Regex(R"(%[A-Za-z_][A-Za-z0-9_]*%)"),
      Regex(R"(>\s*nul\b)", "i"),
      Regex(R"(2>\s*nul\b)", "i"),
      Regex(R"(\|\s*findstr\b)", "i"),
      Regex(R"(\|\s*find(?!\s*-[A-Z])[\s"\/])", "i"),
      Regex(R"(\|\s*(?:sort|more)\s*$)", "im"),
  };
  for (auto& p : patterns)
    if (p.test(command)) return true;
  return false;
}

// Case-insensitive: "IPCONFIG" and "ipconfig" both count.
bool isCmdProgram(std::string_view word) {
  return cmdPrograms().count(base::jsToLowerCase(word)) > 0;
}

// Tested on the trimmed command. The trailing \b keeps longer words out: "dirname x" does not
// match the "dir" alternative, while "dir /b" does. "if" counts only together with a later "else",
// and "for" only with a /f, /r, /d or /l switch.
bool isCmdCommand(std::string_view command) {
  static const std::vector<Regex> patterns = {
      Regex(
          R"(^(?:dir|copy|move|del|erase|rd|rmdir|md|mkdir|ren|rename|type|echo|set|path|cd|chdir|cls|ver|vol|date|time|title|color|attrib|xcopy|robocopy|timeout|assoc|ftype|pushd|popd|call|start)\b)",
          "i"),
      Regex(R"(^if\b.*\belse\b)", "i"),
      Regex(R"(^for\s+\/[frdl]\b)", "i"),
  };
  auto t = base::jsTrim(command);
  for (auto& p : patterns)
    if (p.test(t)) return true;
  return false;
}

namespace {
// Shared by containsPowerShellAnywhere. The cmdlet pattern's lookbehind skips a Verb-Noun that is
// the tail of a longer word, such as "apt-get". Operators need white space on both sides, and
// automatic variables need the start of the text or a separator before the "$".
const std::vector<Regex>& powershellPatterns() {
  static const std::vector<Regex> patterns = {
      // cmdlets: Verb-Noun (not the tail of a word such as apt-get or --set-upstream)
      Regex(
          R"((?<![\w.-])(?:Get|Set|New|Remove|Clear|Add|Copy|Move|Rename|Test|Write|Read|Start|Stop|Restart|Wait|Select|Where|Sort|Group|Measure|Compare|Export|Import|Convert|ConvertTo|ConvertFrom|Format|Out|Invoke|Enable|Disable|Update|Uninstall|Install|Register|Unregister|Enter|Exit|Push|Pop|Show|Hide|Expand|Compress|Split|Join|Resolve|Find|Search|Watch|Sync|Reset|Undo|Redo|Checkpoint|Restore|Backup|Assert|Debug|Trace|Optimize|Protect|Unprotect|Block|Unblock|Suspend|Resume|Approve|Deny|Grant|Revoke|Lock|Unlock)-[A-Za-z][A-Za-z0-9]*)",
          "i"),
      // operators
      Regex(
          R"(\s-(?:eq|ne|gt|lt|ge|le|like|notlike|match|notmatch|contains|notcontains|in|notin|replace|split|join|and|or|not|xor|band|bor|bnot|bxor|shl|shr)\s)",
          "i"),
      // automatic variables
      Regex(
          R"((?:^|[\s;(,=])\$(?:_(?![A-Za-z0-9_])|\?|(?:args|error|input|LASTEXITCODE|PSVersionTable|PSScriptRoot|true|false|null)\b|env:[A-Za-z_][A-Za-z0-9_]*))",
          "i"),
      // literals
      Regex(
          R"(@\(|@\{|\[[A-Za-z_][\w.]*\]::|\[(?:pscustomobject|hashtable|array|string|int|bool|Console|Environment)\]|\[Text\.)",
          "i"),
      // pipeline into a PowerShell-only command
      Regex(
          R"(\|\s*(?:Select-Object|Where-Object|Sort-Object|ForEach-Object|Format-List|Format-Table|Format-Wide|Format-Custom|Out-String|Out-File|Out-Null|Out-GridView|Out-Host|Group-Object|Measure-Object|Tee-Object|ConvertTo-|ConvertFrom-))",
          "i"),
      // block comments
      Regex(R"(<#[\s\S]*?#>)"),
  };
  return patterns;
}
}  // namespace

// A match anywhere in the text is enough; nothing is trimmed first.
bool containsPowerShellAnywhere(std::string_view command) {
  for (auto& p : powershellPatterns())
    if (p.test(command)) return true;
  return false;
}

// cmd context wins over PowerShell signs: "Get-ChildItem | findstr x" gives false because of the
// findstr pipe.
bool isPowerShellCommand(std::string_view command) {
  if (hasCmdContextPatterns(command)) return false;
  return containsPowerShellAnywhere(command);
}

namespace {
// Order matters: cmd-only syntax, then cmd built-ins, then a known cmd program as the first word,
// and PowerShell for everything else. "ipconfig /all" gives "cmd", and "ls -la" gives
// "powershell".
std::string detectShellUncached(std::string_view command) {
  auto t = base::jsTrim(command);
  if (hasCmdContextPatterns(t)) return "cmd";
  if (isCmdCommand(t)) return "cmd";
  auto first = base::jsToLowerCase(splitFirstWord(t).first);
  if (cmdPrograms().count(first)) return "cmd";
  return "powershell";
}

// Upper bound on the entries kept by detectShell's cache.
constexpr size_t kDetectCacheSize = 500;
}  // namespace

// The key is the untrimmed command text. The lookup and the insert each take the lock, but
// detection runs outside it, so two threads can both compute the same key; the `count` check keeps
// the second one from inserting a duplicate. Eviction drops the oldest inserted key once 500 are
// held, and a hit does not move a key, so this is first-in, first-out rather than
// least-recently-used.
std::string detectShell(std::string_view command) {
  static std::mutex m;
  static std::unordered_map<std::string, std::string> cache;
  static std::deque<std::string> order;
  std::string key(command);
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  auto shell = detectShellUncached(command);
  std::lock_guard<std::mutex> lock(m);
  if (!cache.count(key)) {
    if (cache.size() >= kDetectCacheSize) {
      cache.erase(order.front());
      order.pop_front();
    }
    cache.emplace(key, shell);
    order.push_back(key);
  }
  return shell;
}

// Built once, all patterns case-insensitive, and a match anywhere marks the command. "rm -r x" and
// "rm -rf x" match because of -rf?, while a plain "rm x" does not.
bool isDestructiveCommand(std::string_view command) {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> v;
    for (const char* p : {R"(\brm\s+-rf?\s+\S)",
                          R"(\bRemove-Item\s+)",
                          R"(\bdel\s+[\/\w])",
                          R"(\brd\s+\/s)",
                          R"(\brmdir\s+\/s)",
                          R"(\berase\s+)",
                          R"(\bformat\s+[a-zA-Z]:)",
                          R"(\bdiskpart\b)",
                          R"(\bClear-Disk\b)",
                          R"(\bInitialize-Disk\b)",
                          R"(\breg\s+(delete|add)\b)",
                          R"(\bRemove-ItemProperty\b)",
                          R"(\bNew-ItemProperty\b.*Registry)",
                          R"(\bSet-ItemProperty\b.*Registry)",
                          R"(\bshutdown\s)",
                          R"(\bRestart-Computer\b)",
                          R"(\bStop-Computer\b)",
                          R"(\bsc\s+(delete|stop)\s)",
                          R"(\bStop-Service\s)",
                          R"(\bRemove-Service\b)",
                          R"(\bSet-Service\b.*-StartupType\s+Disabled)",
                          R"(\bnetsh\s+.*(reset|delete|remove)\b)",
                          R"(\btaskkill\s)",
                          R"(\bStop-Process\s)",
                          R"(\bClear-Content\b)",
                          R"(\bClear-EventLog\b)",
                          R"(\bUninstall-Package\b)",
                          R"(\bUninstall-Module\b)"})
      v.emplace_back(p, "i");
    return v;
  }();
  for (auto& p : patterns)
    if (p.test(command)) return true;
  return false;
}

// The Windows profile uses the pattern list above; every other profile goes to the POSIX checker.
bool isDestructiveCommandFor(platform::Profile profile, std::string_view command) {
  return profile == platform::Profile::Windows ? isDestructiveCommand(command)
                                               : isDestructivePosixCommand(command);
}

// ---------------------------------------------------------------------------------------------
// Rewriting.

namespace {

// Called with the lowercased first word and the trimmed rest. The templates substitute the
// arguments and trim the end, so "cat a.txt" gives "Get-Content a.txt" and a bare "cat" gives
// "Get-Content". Templates without {args}, such as pwd or df, drop any arguments. std::nullopt
// means the word is not rewritten.
std::optional<std::string> rewriteUnix(const std::string& word, const std::string& args) {
  static const std::map<std::string, std::string> simple = {
      {"cat", "Get-Content {args}"},
      {"cp", "Copy-Item {args}"},
      {"mv", "Move-Item {args}"},
      {"mkdir", "New-Item -ItemType Directory -Path {args}"},
      {"touch", "New-Item -ItemType File -Path {args}"},
      {"which", "Get-Command {args}"},
      {"curl", "Invoke-WebRequest {args}"},
      {"wget", "Invoke-WebRequest -OutFile output {args}"},
      {"kill", "Stop-Process -Id {args}"},
      {"realpath", "(Resolve-Path {args}).Path"},
      {"basename", "Split-Path {args} -Leaf"},
      {"dirname", "Split-Path {args} -Parent"},
      {"uniq", "Get-Content {args} | Get-Unique"},
      {"less", "Get-Content {args} | Out-Host -Paging"},
      {"more", "Get-Content {args} | Out-Host -Paging"},
      {"nohup", "Start-Process -NoNewWindow {args}"},
      {"pwd", "Get-Location"},
      {"clear", "Clear-Host"},
      {"df", "Get-Volume"},
      {"env", "Get-ChildItem Env:"},
      {"uname", "Get-ComputerInfo | Select-Object OsName, OsVersion"},
      {"top",
       "Get-Process | Sort-Object CPU -Descending | Select-Object -First 20 "
       "ProcessName,Id,CPU,WorkingSet64"},
      {"free",
       "Get-CimInstance Win32_OperatingSystem | Select-Object "
       "TotalVisibleMemorySize,FreePhysicalMemory"},
      {"uptime", "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime"},
      {"xargs", "# xargs: use ForEach-Object or piping in PowerShell"},
  };
  auto it = simple.find(word);
  if (it != simple.end()) return trimEnd(base::replaceAll(it->second, "{args}", args));

  auto toks = tokens(args);
  // Rebuilds the argument text from the tokens that `drop` rejects, joined by single spaces; `has`
  // tests for exact token equality.
  auto without = [&](const std::function<bool(const std::string&)>& drop) {
    std::vector<std::string> kept;
    for (auto& t : toks)
      if (!drop(t)) kept.push_back(t);
    return join(kept, " ");
  };
  auto has = [&](std::initializer_list<const char*> names) {
    for (auto& t : toks)
      for (auto* n : names)
        if (t == n) return true;
    return false;
  };

  // Short flag clusters are read letter by letter, so "-la" sets `all`, and only a capital R sets
  // `recursive`; every other short flag is dropped. Tokens of the form "-1" (a digit after the
  // dash) and long options other than --all and --recursive are kept as written. "ls -laR src"
  // gives "Get-ChildItem src -Force -Recurse".
  if (word == "ls") {
    if (toks.empty()) return "Get-ChildItem";
    bool all = false, recursive = false;
    std::vector<std::string> kept;
    for (auto& t : toks) {
      if (t == "--all") {
        all = true;
      } else if (t == "--recursive") {
        recursive = true;
      } else if (t.size() >= 1 && t[0] == '-' && !(t.size() >= 2 && t[1] == '-') &&
                 !(t.size() >= 2 && t[1] >= '0' && t[1] <= '9')) {
        for (size_t k = 1; k < t.size(); ++k) {
          if (t[k] == 'a' || t[k] == 'A') all = true;
          if (t[k] == 'R') recursive = true;
        }
      } else {
        kept.push_back(t);
      }
    }
    std::string out = "Get-ChildItem";
    for (auto& k : kept) out += " " + k;
    if (all) out += " -Force";
    if (recursive) out += " -Recurse";
    return out;
  }
  if (word == "rm") {
    // Only a whole "-r" or "-rf" token counts; "-fr" or "-Rf" falls through to a plain
    // Remove-Item. `dropR` removes each such token but keeps the white space before it, so "-rf
    // build dist" gives "Remove-Item -Recurse -Force build dist".
    static const Regex hasR(R"((?:^|\s)-rf?(?=\s|$))");
    static const Regex dropR(R"((^|\s)-rf?(?=\s|$)\s*)", "g");
    if (hasR.test(args))
      return trimEnd("Remove-Item -Recurse -Force " + base::jsTrim(dropR.replace(args, "$1")));
    return trimEnd("Remove-Item " + args);
  }
  if (word == "grep") {
    // The first token becomes the double-quoted pattern and the rest the paths: "grep foo a.txt
    // b.txt" gives Select-String -Pattern "foo" -Path a.txt b.txt. With a single token it is
    // passed unquoted.
    if (toks.size() >= 2)
      return "Select-String -Pattern \"" + toks[0] + "\" -Path " + join(toks, " ", 1);
    return trimEnd("Select-String -Pattern " + args);
  }
  if (word == "head" || word == "tail") {
    // Accepts "-n 20" and "-n20"; the matched span is cut out and the rest trimmed to form the
    // file. The count defaults to 10. "tail -n 20 log.txt" gives "Get-Content log.txt -Tail 20".
    static const Regex countRe(R"(-n\s*(\d+))");
    std::string count = "10";
    std::string file = args;
    if (auto m = countRe.exec(args)) {
      count = m->group(1);
      file = base::jsTrim(args.substr(0, m->position) + args.substr(m->position + m->length));
    }
    return "Get-Content " + file + (word == "head" ? " -Head " : " -Tail ") + count;
  }
  if (word == "wc") {
    // With -l the line count comes from the array's Count; otherwise the result is the Length of
    // what Get-Content returns. "wc -l a.txt" gives "(Get-Content a.txt).Count".
    if (has({"-l"}))
      return "(Get-Content " + without([](auto& t) { return t == "-l"; }) + ").Count";
    return "(Get-Content " + args + ").Length";
  }
  if (word == "ps") return args.empty() ? "Get-Process" : "Get-Process " + args;
  // An empty argument text measures the current directory.
  if (word == "du")
    return "(Get-ChildItem " + (args.empty() ? std::string(".") : args) +
           " -Recurse | Measure-Object -Property Length -Sum).Sum";
  if (word == "find") {
    // The first token is the root unless it starts with "-", in which case the root is ".". Only
    // the first "-name" followed by a value becomes a filter, with matching quotes stripped: "find
    // src -name '*.js'" gives Get-ChildItem -Path src -Recurse -Filter "*.js".
    std::string root = !toks.empty() && toks[0][0] != '-' ? toks[0] : ".";
    for (size_t k = 0; k + 1 < toks.size(); ++k)
      if (toks[k] == "-name")
        return "Get-ChildItem -Path " + root + " -Recurse -Filter \"" +
               stripMatchingQuotes(toks[k + 1]) + "\"";
    return "Get-ChildItem -Path " + root + " -Recurse";
  }
  if (word == "sed") {
    // The regex is not anchored, so leading options such as -i are skipped before the s///
    // expression; group 3 is everything after it, used as the file. Single quotes are doubled
    // because the pattern and replacement go into PowerShell single-quoted strings. "-i 's/a/b/g'
    // f.txt" gives "(Get-Content f.txt) -replace 'a','b' | Set-Content f.txt". A pattern
    // containing "/" fails the match and yields the hint comment.
    static const Regex sub(R"(['"]?s\/([^/]+)\/([^/]*)\/[g]?['"]?\s+(.+))");
    if (auto m = sub.exec(args)) {
      auto pat = base::replaceAll(m->group(1), "'", "''");
      auto rep = base::replaceAll(m->group(2), "'", "''");
      auto file = base::jsTrim(m->group(3));
      std::string read = "(Get-Content " + file + ") -replace '" + pat + "','" + rep + "'";
      // sed edits the file only with -i; without it, it prints the result.
      if (has({"-i"})) return read + " | Set-Content " + file;
      return read;
    }
    return "# sed not directly available; use (Get-Content file) -replace 'pattern','replacement'";
  }
  if (word == "awk") {
    // Only the "{print $N} file" form is handled, anchored at the start. N - 1 is used because the
    // split array is zero-based, so "awk '{print $2}' a.txt" indexes [1].
    static const Regex col(R"(^['"]?\{\s*print\s+\$(\d+)\s*\}['"]?\s+(.+)$)");
    if (auto m = col.exec(args)) {
      int n = std::stoi(m->group(1));
      return "Get-Content " + base::jsTrim(m->group(2)) +
             " | ForEach-Object { ($_ -split '\\s+')[" + std::to_string(n - 1) + "] }";
    }
    return "# awk not directly available; use ForEach-Object with -split for column extraction";
  }
  if (word == "chmod") {
    // "icacls ... /reset" would throw away the file's permissions instead of changing a mode bit;
    // the command is left as written.
    return std::nullopt;
  }
  if (word == "chown") {
    // The first token is the owner and the remaining tokens are the files: "chown bob a b" gives
    // "icacls a b /setowner bob".
    if (toks.size() >= 2) return "icacls " + join(toks, " ", 1) + " /setowner " + toks[0];
    return trimEnd("icacls " + args);
  }
  if (word == "tar") {
    // Rewritten only when a -cf or -czf token is present and the first non-option token ends in
    // ".zip". That token is the archive, and the later ones are joined with commas as sources:
    // "tar -cf out.zip a b" gives "Compress-Archive -Path a,b -DestinationPath out.zip". Anything
    // else keeps the tar command.
    if (has({"-cf", "-czf"})) {
      std::vector<std::string> rest;
      for (auto& t : toks)
        if (t.empty() || t[0] != '-') rest.push_back(t);
      if (rest.size() >= 2 && base::endsWith(rest[0], ".zip")) {
        return "Compress-Archive -Path " + join(rest, ",", 1) + " -DestinationPath " + rest[0];
      }
    }
    return trimEnd("tar " + args);
  }
  if (word == "ln") {
    // With -s and exactly two operands, ln's order (target, then link) is mapped onto -Path (the
    // link) and -Target: "ln -s a b" gives New-Item -ItemType SymbolicLink -Path b -Target a.
    std::vector<std::string> operands;
    for (auto& t : toks)
      if (t.empty() || t[0] != '-') operands.push_back(t);
    if (has({"-s"}) && operands.size() == 2)
      return "New-Item -ItemType SymbolicLink -Path " + operands[1] + " -Target " + operands[0];
    return "# ln: use New-Item -ItemType SymbolicLink -Path <link> -Target <target>";
  }
  if (word == "readlink")
    return "(Get-Item " + without([](auto& t) { return t == "-f"; }) + ").Target";
  if (word == "sort") {
    // The unique flag is checked before the reverse flag; each branch removes only its own flag
    // tokens from the file list.
    if (has({"-u", "--unique"}))
      return "Get-Content " + without([](auto& t) { return t == "-u" || t == "--unique"; }) +
             " | Sort-Object -Unique";
    if (has({"-r", "--reverse"}))
      return "Get-Content " + without([](auto& t) { return t == "-r" || t == "--reverse"; }) +
             " | Sort-Object -Descending";
    return "Get-Content " + args + " | Sort-Object";
  }
  if (word == "tee") return "Tee-Object -FilePath " + (toks.empty() ? std::string() : toks[0]);
  // A missing operand leaves an empty Get-Content argument.
  if (word == "diff")
    return "Compare-Object (Get-Content " + (toks.size() > 0 ? toks[0] : "") + ") (Get-Content " +
           (toks.size() > 1 ? toks[1] : "") + ")";
  if (word == "export") {
    // The "s" flag lets the value span line breaks. Matching outer quotes are stripped and the
    // value is wrapped in double quotes: "export A='x y'" gives $env:A="x y".
    static const Regex assign(R"(^([A-Za-z_][A-Za-z0-9_]*)=(.*)$)", "s");
    if (auto m = assign.exec(args))
      return "$env:" + m->group(1) + "=\"" + stripMatchingQuotes(m->group(2)) + "\"";
    return "# export: use $env:VAR=\"value\" in PowerShell";
  }
  if (word == "printenv") return args.empty() ? "Get-ChildItem Env:" : "$env:" + args;
  return std::nullopt;
}

// Reached only when rewriteUnix gave nothing for the word. For dir, at least one of the listed
// slash switches must appear; otherwise the command is left as it is. /s becomes -Recurse, /b
// prints each FullName, the sort, attribute and display switches are dropped, and other tokens are
// kept as paths. "dir /s /b *.txt" gives "Get-ChildItem *.txt -Recurse | ForEach-Object {
// $_.FullName }".
std::optional<std::string> rewriteLegacyCmd(const std::string& word, const std::string& args) {
  if (word == "dir") {
    static const Regex flag(R"(\/[sbaonwdp])", "i");
    if (!flag.test(args)) return std::nullopt;
    bool recursive = false, bare = false;
    std::vector<std::string> kept;
    for (auto& t : tokens(args)) {
      auto l = base::asciiLower(t);
      if (l == "/s")
        recursive = true;
      else if (l == "/b")
        bare = true;
      else if (base::startsWith(l, "/a") || base::startsWith(l, "/o") || l == "/w" || l == "/p" ||
               l == "/d" || l == "/n") {
      } else
        kept.push_back(t);
    }
    std::string out = "Get-ChildItem " + (kept.empty() ? std::string(".") : join(kept, " "));
    if (recursive) out += " -Recurse";
    if (bare) out += " | ForEach-Object { $_.FullName }";
    return out;
  }
  if (word == "type") return trimEnd("Get-Content " + args);
  if (word == "wmic") {
    static const std::map<std::string, std::string> classes = {
        {"cpu", "Win32_Processor"},
        {"processor", "Win32_Processor"},
        {"os", "Win32_OperatingSystem"},
        {"memorychip", "Win32_PhysicalMemory"},
        {"diskdrive", "Win32_DiskDrive"},
        {"bios", "Win32_BIOS"},
        {"baseboard", "Win32_BaseBoard"},
        {"computersystem", "Win32_ComputerSystem"},
        {"videocontroller", "Win32_VideoController"},
        {"path win32_videocontroller", "Win32_VideoController"},
        {"logicaldisk", "Win32_LogicalDisk"},
        {"nic", "Win32_NetworkAdapter"},
        {"nicconfig", "Win32_NetworkAdapterConfiguration"},
        {"sounddev", "Win32_SoundDevice"},
        {"desktopmonitor", "Win32_DesktopMonitor"},
    };
    // The whole argument text is lowercased, so class aliases and the field names passed to
    // Select-Object come out in lowercase. An empty argument text fails the `parts` match and
    // falls back to Win32_ComputerSystem.
    auto lower = base::jsToLowerCase(args);
    static const Regex parts(R"(^(path\s+win32_videocontroller|\S+)(?:\s+([\s\S]*))?$)");
    auto m = parts.exec(lower);
    if (!m) return "Get-CimInstance Win32_ComputerSystem";
    std::string alias = m->group(1);
    // Every alias beginning with "path" is folded onto the one table key that starts with "path".
    if (base::startsWith(alias, "path")) alias = "path win32_videocontroller";
    std::string rest = base::jsTrim(m->group(2));
    auto known = classes.find(alias);
    // An alias missing from the table becomes "Win32_" plus the alias with its first letter in
    // upper case: "service" gives Win32_Service.
    std::string cls = known != classes.end()
                          ? known->second
                          : "Win32_" + base::jsToUpperCase(alias.substr(0, 1)) + alias.substr(1);
    // "get a, b /format:list" selects the comma-separated fields trimmed of spaces and drops the
    // format switch: "wmic cpu get name, numberofcores" gives "Get-CimInstance Win32_Processor |
    // Select-Object name,numberofcores".
    static const Regex get(R"(^get\s+([^/]+?)\s*(?:\/format:\S*)?$)");
    if (auto g = get.exec(rest)) {
      std::vector<std::string> fields;
      static const Regex comma(",");
      for (auto& f : comma.split(g->group(1))) {
        auto t = base::jsTrim(f);
        if (!t.empty()) fields.push_back(t);
      }
      return "Get-CimInstance " + cls + " | Select-Object " + join(fields, ",");
    }
    static const Regex list(R"(^list(?:\s+(?:brief|full))?$)");
    if (list.test(rest)) return "Get-CimInstance " + cls;
    // A known alias with nothing after it lists the whole class; any other rest that is neither
    // get nor list falls back to Win32_ComputerSystem.
    if (rest.empty() && known != classes.end()) return "Get-CimInstance " + cls;
    return "Get-CimInstance Win32_ComputerSystem";
  }
  return std::nullopt;
}

}  // namespace

// The Unix table is tried before the legacy cmd rewrites. An unknown word returns the input
// unchanged, and executeWithStreaming relies on that when it compares texts to set
// `autoCorrected`.
std::string autoCorrectUnixCommand(std::string_view command) {
  auto [first, args] = splitFirstWord(command);
  auto word = base::jsToLowerCase(first);
  if (auto r = rewriteUnix(word, args)) return *r;
  if (auto r = rewriteLegacyCmd(word, args)) return *r;
  return std::string(command);
}

// Turns "a && b && c" into "a; if ($?) { b; if ($?) { c } }": each later segment runs only if the
// one before it succeeded. Statements separated by ";" or a line break outside quotes are
// converted one by one, and their separator is kept. Commands without "&&", or ones containing
// "bash -c", are returned unchanged.
std::string rewriteAndAndForPowerShell(std::string_view command) {
  if (!base::contains(command, "&&") || base::contains(command, "bash -c"))
    return std::string(command);
  // Split into statements (";" or a line break outside quotes), each into its "&&" segments.
  std::string out;
  std::vector<std::string> segments;
  std::string seg;
  char quote = 0;
  auto flushStatement = [&](std::string_view separator) {
    segments.push_back(seg);
    seg.clear();
    // A statement with no "&&" is copied as it was. In a chain, the first segment loses its
    // trailing spaces, and each later one is trimmed before it goes into its if block. One closing
    // brace is added per nested block.
    if (segments.size() == 1) {
      out += segments[0];
    } else {
      out += trimEnd(segments[0]);
      for (size_t k = 1; k < segments.size(); ++k)
        out += "; if ($?) { " + base::jsTrim(segments[k]);
      for (size_t k = 1; k < segments.size(); ++k) out += " }";
    }
    segments.clear();
    out += separator;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Inside quotes nothing splits the text. In double quotes a backtick also copies the next
    // character, so an escaped quote does not end the string.
    if (quote) {
      seg += c;
      if (c == '`' && quote == '"' && i + 1 < command.size())
        seg += command[++i];
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      seg += c;
    } else if (c == '&' && i + 1 < command.size() && command[i + 1] == '&') {
      segments.push_back(seg);
      seg.clear();
      ++i;
    } else if (c == ';' || c == '\n') {
      flushStatement(std::string(1, c));
    } else {
      seg += c;
    }
  }
  // Flushes the last statement, with no separator; for "cd x && ls" the segments "cd x " and " ls"
  // give "cd x; if ($?) { ls }".
  flushStatement("");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cleaning.

std::string cleanCommandOutput(std::string_view output) {
  // NUL bytes are removed and CRLF becomes LF before the carriage return pass, so that pass sees
  // only bare carriage returns. The escape regex strips CSI sequences, OSC sequences ended by BEL
  // or ST, character set selections, keypad modes and private mode switches.
  std::string s(output);
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  s = base::replaceAll(s, "\r\n", "\n");
  static const Regex escapes(
      R"(\x1B(?:\[[0-9;]*[A-Za-z]|\][^\x07\x1B]*(?:\x07|\x1B\\)|[()][AB012]|[>=<]|\[\?[0-9;]*[hl]))",
      "g");
  s = escapes.replace(s, "");
  // A carriage return overwrites the line: keep what was written last.
  {
    // For each line only the text after its last "\r" is kept: "10%\r50%\r100%" gives "100%". The
    // `<=` bound also handles the empty piece after a final newline, and the loop ends at the
    // first piece without a newline.
    std::string out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t nl = s.find('\n', start);
      size_t end = nl == std::string::npos ? s.size() : nl;
      std::string_view line(s.data() + start, end - start);
      size_t cr = line.rfind('\r');
      out.append(cr == std::string_view::npos ? line : line.substr(cr + 1));
      if (nl == std::string::npos) break;
      out += '\n';
      start = nl + 1;
    }
    s = std::move(out);
  }
  // Removes progress bars, spinner characters and lone spinner lines, npm's fetch, timing, silly
  // and verbose log lines, and lines made only of dots. The passes run in order on the text left
  // by the earlier ones.
  static const std::vector<Regex> noise = {
      Regex(R"(^\s*[\r\s]*[█▒░▓■□◻◼●○◌⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏\\|/-]+[\s█▒░▓]*\d*%?\s*$)", "gm"),
      Regex(R"(\r[ \t]*[█▒░▓■□]+[^\r]*)", "g"),
      Regex(R"(^.*⸩.*$)", "gm"),
      Regex(R"(^.*\[=*[-#>]*\s*\].*$)", "gm"),
      Regex(R"(^.*[░█▓].*$)", "gm"),
      Regex(R"([⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏⣷⣯⣟⡿⢿⣻⣽⣾])", "g"),
      Regex(R"(^[\\|/-]$)", "gm"),
      Regex(R"(^npm http (?:fetch|GET|POST)\s.*$)", "gm"),
      Regex(R"(^npm timing\s.*$)", "gm"),
      Regex(R"(^npm sill\s.*$)", "gm"),
      Regex(R"(^npm verb\s.*$)", "gm"),
      Regex(R"(^[ \t]*(?:\.[ \t]*){3,}$)", "gm"),
  };
  for (auto& r : noise) s = r.replace(s, "");
  // Runs of three or more newlines shrink to one blank line before the final trim.
  static const Regex blankRuns(R"(\n{3,})", "g");
  s = blankRuns.replace(s, "\n\n");
  return base::jsTrim(s);
}

// ---------------------------------------------------------------------------------------------
// Command lines and quoting.

std::vector<std::string> powershellArgv(const std::string& script) {
  // The script is a single argv element after -Command, and it runs without the user profile and
  // without prompts.
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-Command",   script};
}

// cmd text containing a double quote goes through PowerShell as "cmd /S /C" followed by the
// command in single quotes; without a double quote, cmd /C receives the text directly. PowerShell
// scripts get the UTF-8 prefix and have their "&&" chains rewritten.
std::vector<std::string> windowsShellArgv(const std::string& command, const std::string& shell) {
  if (shell == "cmd") {
    if (base::contains(command, "\""))
      return powershellArgv(std::string(PS_UTF8_PREFIX) + "cmd /S /C " + powershellQuote(command));
    return {"cmd", "/C", command};
  }
  return powershellArgv(std::string(PS_UTF8_PREFIX) + rewriteAndAndForPowerShell(command));
}

std::vector<std::string> bashArgv(const std::string& command) {
  return {"bash", "-c", command};
}

// Each single quote becomes '\'' (close, escaped quote, reopen): "it's" gives 'it'\''s'.
std::string bashQuote(std::string_view value) {
  return "'" + base::replaceAll(value, "'", "'\\''") + "'";
}

// The quote characters are compared as UTF-8 byte sequences at each position, and each one found
// is doubled: "it's" gives 'it''s'.
std::string powershellQuote(std::string_view value) {
  // PowerShell also ends a single-quoted string at the typographic single quotes; double them too.
  static const std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    bool quoted = false;
    for (auto q : quotes) {
      if (value.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quoted = true;
        break;
      }
    }
    if (!quoted) out += value[i++];
  }
  return out + "'";
}

// Works character by character, so the backticks it adds are never escaped again: "$a" gives "`$a"
// and a backtick becomes two.
std::string escapeForPowerShellDoubleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '`')
      out += "``";
    else if (c == '$')
      out += "`$";
    else if (c == '"')
      out += "`\"";
    else
      out += c;
  }
  return out;
}

std::string destructiveCommandMessage(const std::string& command) {
  return "This command appears to be destructive: \"" + command +
         "\". Set confirmDestructive: true to proceed, or ask the user first.";
}

// ---------------------------------------------------------------------------------------------
// Running.

WindowsShell::WindowsShell(ShellOptions defaults, platform::Profile profile)
    : defaults_(std::move(defaults)), profile_(profile) {}

// Rewriting applies only on the Windows profile; on any other profile the command is returned as
// given.
std::string WindowsShell::autoCorrectUnixCommand(std::string_view command) const {
  if (profile_ != platform::Profile::Windows) return std::string(command);
  return tools::autoCorrectUnixCommand(command);
}

base::Task<ShellResult> WindowsShell::executeWithStreaming(std::string command,
                                                           ShellOptions options) {
  using Kind = ShellError::Kind;
  // A non-positive timeout takes the default, or 30000 ms when the default is not positive either.
  // `emplace` keeps keys already in options.env, so per-call values win over the default
  // environment.
  if (options.timeoutMs <= 0)
    options.timeoutMs = defaults_.timeoutMs > 0 ? defaults_.timeoutMs : 30000;
  if (options.shell.empty()) options.shell = defaults_.shell.empty() ? "auto" : defaults_.shell;
  if (options.cwd.empty()) options.cwd = defaults_.cwd;
  for (auto& [k, v] : defaults_.env) options.env.emplace(k, v);
  bool windows = profile_ == platform::Profile::Windows;

  std::string run = command;
  ShellResult result;
  // With shell "cmd" no rewriting happens. Rewriting comes before the destructive check, so the
  // check sees the command that will run: "rm -rf x" is checked as "Remove-Item -Recurse -Force
  // x".
  if (windows && options.shell != "cmd") {
    run = autoCorrectUnixCommand(command);
    if (run != command) {
      result.autoCorrected = true;
      result.originalCommand = command;
    }
  }
  if (!options.confirmDestructive && isDestructiveCommandFor(profile_, run))
    throw ShellError(Kind::Destructive, destructiveCommandMessage(run));
  // An already aborted signal is reported before anything is spawned; the reason's message is used
  // when it has one.
  if (options.signal && options.signal->aborted()) {
    auto msg = options.signal->reasonMessage();
    throw ShellError(Kind::Aborted, msg.empty() ? "Command cancelled" : msg,
                     options.signal->reason());
  }

  std::vector<std::string> argv;
  // On Windows an explicit "powershell" or "cmd" is taken as given and anything else is detected.
  // Other profiles always run bash, and `autoDetected` is true unless the caller named one of the
  // three shells.
  if (windows) {
    if (options.shell == "powershell" || options.shell == "cmd") {
      result.shell = options.shell;
    } else {
      result.shell = detectShell(run);
      result.autoDetected = true;
    }
    argv = windowsShellArgv(run, result.shell);
  } else {
    result.shell = "bash";
    result.autoDetected =
        options.shell != "powershell" && options.shell != "cmd" && options.shell != "bash";
    argv = bashArgv(run);
  }

  auto started = std::chrono::steady_clock::now();
  platform::RunOptions ro;
  ro.timeoutMs = options.timeoutMs;
  ro.signal = options.signal;
  ro.maxCapturedBytes = kShellCaptureBytes;
  // Adapts the platform's (stream, text) callback order to the caller's (text, stream).
  if (options.onOutput) {
    auto cb = options.onOutput;
    ro.onOutput = [cb](platform::OutputStream s, const std::string& text) { cb(text, s); };
  }
  platform::SpawnOptions spawn{argv, options.cwd, options.env};
  auto r = co_await platform::runToCompletion(std::move(spawn), std::move(ro));
  result.pid = r.pid;
  switch (r.outcome) {
    // Each non-exit outcome becomes a ShellError of the matching kind. The timeout message shows
    // options.timeoutMs divided by 1000, so 1500 ms is reported as 1.5 seconds.
    case platform::RunOutcome::TimedOut:
      throw ShellError(Kind::Timeout,
                       "Command timed out after " +
                           base::formatNumber(static_cast<double>(options.timeoutMs) / 1000) +
                           "s. For long-running operations, use run_background or "
                           "increase timeout.");
    case platform::RunOutcome::Aborted: {
      auto msg = options.signal ? options.signal->reasonMessage() : std::string();
      throw ShellError(Kind::Aborted, msg.empty() ? "Command cancelled" : msg,
                       options.signal ? options.signal->reason() : nullptr);
    }
    case platform::RunOutcome::SpawnFailed:
      throw ShellError(Kind::Spawn, "Process error: " + r.exit.spawnError);
    case platform::RunOutcome::Exited:
      break;
  }
  result.stdoutText = cleanCommandOutput(r.stdoutText);
  result.stderrText = cleanCommandOutput(r.stderrText);
  // When the exit result has no code, the exit code is 1.
  result.exitCode = r.exit.code ? *r.exit.code : 1;
  // Measured from just before the spawn, so rewriting and detection are not counted.
  result.executionTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  co_return result;
}

// Clears onOutput so no output is streamed. The await sits inside the try, so the coroutine's
// errors reach the catch; Spawn errors are rethrown with a "Shell execution failed: " prefix, and
// every other kind passes through unchanged.
base::Task<ShellResult> WindowsShell::execute(std::string command, ShellOptions options) {
  options.onOutput = nullptr;
  try {
    co_return co_await executeWithStreaming(command, std::move(options));
  } catch (const ShellError& e) {
    if (e.kind() != ShellError::Kind::Spawn) throw;
    throw ShellError(ShellError::Kind::Spawn, std::string("Shell execution failed: ") + e.what());
  }
}

// A function-local static built on first use and shared by every caller.
WindowsShell& getWindowsShell() {
  static WindowsShell shell;
  return shell;
}

// A fresh instance with its own defaults; its profile comes from the constructor's default
// argument.
std::unique_ptr<WindowsShell> createWindowsShell(ShellOptions defaults) {
  return std::make_unique<WindowsShell>(std::move(defaults));
}

}  // namespace veltra::tools
