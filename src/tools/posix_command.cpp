/*
 * Reads shell command text into PosixCommand records (program, arguments, write targets, and
 * whether arguments come from input) and flags destructive or dangerous ones. Splitter tokenizes
 * the text into simple commands. It records output-redirection targets apart from words, skips
 * here-document bodies, and hands nested texts from $( ), backticks and <( ) to a callback. expand
 * then strips assignments, keywords and wrapper programs such as sudo, env and timeout, and
 * rereads inner texts from eval, sh -c, su -c, watch and find -exec, up to kMaxNesting levels. The
 * predicates test each resulting command, while the fork-bomb regex runs on the raw text.
 */
#include "tools/posix_command.h"

#include <functional>
#include <set>

#include "base/regex.h"
#include "base/text.h"

namespace veltra::tools {

namespace {

// Nested texts (bash -c inside $( ) inside eval ...) are read to this depth.
constexpr int kMaxNesting = 8;

// One simple command. words hold the program and its arguments in order; writes hold the targets
// of output redirections, which never appear in words.
struct Simple {
  std::vector<std::string> words;
  std::vector<std::string> writes;
};

// A newline is not a word break here, because it also ends the command.
bool isWordBreak(char c) {
  return c == ' ' || c == '\t';
}

// Splits shell text into simple commands. Nested command texts are handed to `nested`.
class Splitter {
 public:
  // s_ is only a view, so the text must outlive the Splitter. nested receives views that may point
  // into a temporary, so the callback must copy them.
  Splitter(std::string_view s, std::function<void(std::string_view)> nested)
      : s_(s), nested_(std::move(nested)) {}

  // The final endCommand flushes the command that was still being built when the text ran out.
  std::vector<Simple> run() {
    while (i_ < s_.size()) step();
    endCommand();
    return out_;
  }

 private:
  void step() {
    char c = s_[i_];
    // Single quotes are literal up to the next quote, so 'a b' adds "a b" to the current word. An
    // unclosed quote runs to the end, and i_ may then pass size(), which also ends run's loop.
    if (c == '\'') {
      inWord_ = true;
      size_t end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) end = s_.size();
      word_.append(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end + 1;
    } else if (c == '"') {
      inWord_ = true;
      ++i_;
      doubleQuoted();
    } else if (c == '\\') {
      // A backslash before a newline is a line continuation and adds nothing. Otherwise the next
      // character is taken literally, and a trailing lone backslash adds nothing.
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        inWord_ = true;
        if (i_ + 1 < s_.size()) word_ += s_[i_ + 1];
        i_ += 2;
      }
    } else if (c == '$') {
      dollar();
    } else if (c == '`') {
      backtick();
    } else if (c == '#' && !inWord_) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else if (isWordBreak(c)) {
      endWord();
      ++i_;
    } else if (c == '\n') {
      endCommand();
      ++i_;
      // Here-document bodies begin after the line break that ends their command line.
      skipHereDocs();
    } else if (c == ';' || c == '|' || c == '(' || c == ')') {
      endCommand();
      ++i_;
    } else if (c == '&') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {  // &> and &>> redirect both streams
        endWord();
        i_ += 2;
        if (i_ < s_.size() && s_[i_] == '>') ++i_;
        expectTarget(true);
      } else {
        // A lone '&' and "&&" both end the command.
        endCommand();
        ++i_;
      }
    } else if (c == '<' || c == '>') {
      redirection();
    } else if ((c == '{' || c == '}') && !inWord_ &&
               (i_ + 1 >= s_.size() || isWordBreak(s_[i_ + 1]) || s_[i_ + 1] == '\n' ||
                s_[i_ + 1] == ';')) {
      endCommand();  // a group's braces
      ++i_;
    } else {
      inWord_ = true;
      word_ += c;
      ++i_;
    }
  }

  void doubleQuoted() {
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        char n = s_[i_ + 1];
        if (n == '"' || n == '\\' || n == '$' || n == '`')
          word_ += n;
        else if (n != '\n')
          word_ += std::string{'\\', n};
        i_ += 2;
      } else if (c == '$') {
        dollar();
      } else if (c == '`') {
        backtick();
      } else {
        word_ += c;
        ++i_;
      }
    }
    ++i_;  // closing quote
  }

  // Index just past the parenthesis that closes the one before `from`, quotes respected.
  size_t matchParen(size_t from) {
    int depth = 1;
    char quote = 0;
    size_t k = from;
    for (; k < s_.size(); ++k) {
      char c = s_[k];
      if (quote) {
        if (c == '\\' && quote == '"')
          ++k;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '\\')
        ++k;
      else if (c == '\'' || c == '"')
        quote = c;
      else if (c == '(')
        ++depth;
      else if (c == ')' && --depth == 0)
        return k + 1;
    }
    return s_.size();
  }

  void dollar() {
    inWord_ = true;
    // matchParen starts on the second '(' so both closing parentheses are consumed. For "$((1+2))"
    // it returns the index past the second ')'. Arithmetic is not reread, only replaced by a
    // placeholder.
    if (i_ + 2 < s_.size() && s_[i_ + 1] == '(' && s_[i_ + 2] == '(') {  // arithmetic
      size_t end = matchParen(i_ + 2);
      word_ += "$((...))";
      i_ = end;
      if (i_ < s_.size() && s_[i_] == ')') ++i_;
    } else if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      size_t end = matchParen(i_ + 2);
      // The inner text excludes the closing parenthesis. For "$(ls)" at 0, matchParen(2) returns 5
      // and the substring is (2, 2) = "ls".
      nested_(s_.substr(i_ + 2, end > i_ + 2 ? end - 1 - (i_ + 2) : 0));
      word_ += "$(...)";
      i_ = end;
    } else if (i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
      // Parameter expansion is copied verbatim up to the first '}'; nested braces are not tracked.
      size_t end = s_.find('}', i_ + 2);
      end = end == std::string_view::npos ? s_.size() : end + 1;
      word_.append(s_.substr(i_, end - i_));
      i_ = end;
    } else {
      word_ += '$';
      ++i_;
    }
  }

  // Inside backticks each backslash keeps only the character after it. The inner text is reread,
  // and the word gets a placeholder.
  void backtick() {
    inWord_ = true;
    size_t k = i_ + 1;
    std::string inner;
    while (k < s_.size() && s_[k] != '`') {
      if (s_[k] == '\\' && k + 1 < s_.size()) {
        inner += s_[k + 1];
        k += 2;
      } else {
        inner += s_[k++];
      }
    }
    nested_(inner);
    word_ += "`...`";
    i_ = k + 1;
  }

  void redirection() {
    // A word made only of digits right before the operator is a descriptor number.
    if (inWord_ && !word_.empty() && word_.find_first_not_of("0123456789") == std::string::npos) {
      word_.clear();
      inWord_ = false;
    } else {
      endWord();
    }
    char c = s_[i_];
    // Both <( ) and >( ) are reread as nested text and both leave the same placeholder in the
    // word.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {  // process substitution <( ) >( )
      size_t end = matchParen(i_ + 2);
      nested_(s_.substr(i_ + 2, end > i_ + 2 ? end - 1 - (i_ + 2) : 0));
      inWord_ = true;
      word_ += "<(...)";
      i_ = end;
      return;
    }
    ++i_;
    if (c == '>') {
      // Consumes the second character of ">>" and ">|" so both still expect a write target.
      if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|')) ++i_;
      if (i_ < s_.size() && s_[i_] == '&') {
        ++i_;
        // >&2 and >&- duplicate or close a descriptor; ">& file" writes to the file.
        if (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-')) {
          while (i_ < s_.size() &&
                 (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-'))
            ++i_;
          return;
        }
      }
      expectTarget(true);
    } else {
      // "<<<" takes a read word. "<<" and "<<-" mark the next word as a here-document delimiter
      // whose body is skipped after the line ends.
      if (i_ < s_.size() && s_[i_] == '<') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '<') {  // here-string
          ++i_;
          expectTarget(false);
          return;
        }
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        hereDoc_ = true;
        expectTarget(false);
        return;
      }
      // "<&" and "<>" are consumed whole and their target is recorded as a read, not a write.
      if (i_ < s_.size() && (s_[i_] == '&' || s_[i_] == '>')) ++i_;
      expectTarget(false);
    }
  }

  // Routes the next word completed by endWord to the target handling instead of to words.
  void expectTarget(bool write) {
    target_ = true;
    targetIsWrite_ = write;
  }

  // A target word goes to writes if written, to the delimiter list if a here-document, and never
  // to words. Quotes are already removed, so <<'EOF' stores EOF.
  void endWord() {
    if (!inWord_) return;
    if (target_) {
      if (targetIsWrite_) cur_.writes.push_back(word_);
      if (hereDoc_) hereDelims_.push_back(word_);
      target_ = false;
      hereDoc_ = false;
    } else {
      cur_.words.push_back(word_);
    }
    word_.clear();
    inWord_ = false;
  }

  // Empty commands are dropped, but a redirect-only command such as "> f" is kept for its writes.
  // target_ is reset so a dangling operator does not capture the next command's program.
  void endCommand() {
    endWord();
    if (!cur_.words.empty() || !cur_.writes.empty()) out_.push_back(std::move(cur_));
    cur_ = {};
    target_ = false;
  }

  // After a line break: skip the bodies of pending here-documents (their text is data).
  void skipHereDocs() {
    for (auto& delim : hereDelims_) {
      while (i_ < s_.size()) {
        size_t nl = s_.find('\n', i_);
        size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(i_, end - i_);
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        i_ = end == s_.size() ? end : end + 1;
        if (line == delim) break;
      }
    }
    hereDelims_.clear();
  }

  std::string_view s_;
  std::function<void(std::string_view)> nested_;
  size_t i_ = 0;
  std::vector<Simple> out_;
  Simple cur_;
  std::string word_;
  bool inWord_ = false;
  bool target_ = false;
  bool targetIsWrite_ = false;
  bool hereDoc_ = false;
  std::vector<std::string> hereDelims_;
};

// Makes "/usr/bin/rm" match as "rm".
std::string baseName(const std::string& w) {
  auto slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// Matches a NAME= or NAME+= prefix such as "FOO=1" or "PATH+=:x"; "1A=x" does not match.
bool isAssignment(const std::string& w) {
  static const base::Regex re(R"(^[A-Za-z_][A-Za-z0-9_]*\+?=)");
  return re.test(w);
}

// A lone "-" is an operand, not an option.
bool isOption(const std::string& w) {
  return w.size() > 1 && w[0] == '-';
}

void readText(std::string_view text, int depth, std::vector<PosixCommand>& out);

// Skips the options of a wrapper. `withArg` lists the short options that take a value (as a
// separate word unless attached, e.g. "-uroot"); long options with a value use "--name=value" or
// are listed in `longWithArg`.
size_t skipOptions(const std::vector<std::string>& w, size_t i, std::string_view withArg,
                   std::initializer_list<const char*> longWithArg = {}) {
  while (i < w.size() && isOption(w[i])) {
    const auto& o = w[i];
    if (o == "--") return i + 1;
    if (base::startsWith(o, "--")) {
      bool takes = false;
      for (auto* l : longWithArg)
        if (o == l) takes = true;
      i += takes ? 2 : 1;
      continue;
    }
    // A cluster such as -Eu: the first letter that takes a value consumes the rest of the word,
    // or the next word when it is the last letter.
    bool consumedNext = false;
    for (size_t k = 1; k < o.size(); ++k) {
      if (withArg.find(o[k]) != std::string_view::npos) {
        consumedNext = k + 1 == o.size();
        break;
      }
    }
    i += consumedNext ? 2 : 1;
  }
  return i;
}

// Each pass strips leading assignments, a keyword or a wrapper and its options by advancing i,
// until a real program remains. That program is emitted once, or the remaining text is handed to
// readText one level deeper.
void expand(const Simple& sc, int depth, std::vector<PosixCommand>& out) {
  const auto& w = sc.words;
  size_t i = 0;
  bool fromXargs = false;
  auto rest = [&](size_t from) {
    std::string t;
    // Rejoins words with single spaces, so quoting is lost. The words "a b" and "c" are reread as
    // three words.
    for (size_t k = from; k < w.size(); ++k) t += (k > from ? " " : "") + w[k];
    return t;
  };
  for (;;) {
    while (i < w.size() && isAssignment(w[i])) ++i;
    // If only assignments remain, the writes are still emitted under an empty program, so "X=1 >
    // /dev/sda" still reaches the block-device check.
    if (i >= w.size()) {
      if (!sc.writes.empty()) out.push_back({"", {}, sc.writes});
      return;
    }
    std::string prog = baseName(w[i]);
    static const std::set<std::string> reserved = {
        "!", "if", "then", "else", "elif", "do", "while", "until", "{", "}", "builtin", "nohup"};
    // Skipping keywords lets "if rm -rf x" and "then rm x" resolve to rm.
    if (reserved.count(prog)) {
      ++i;
      continue;
    }
    if (prog == "sudo") {
      i = skipOptions(w, i + 1, "ugCDhprtUTR",
                      {"--user", "--group", "--chdir", "--host", "--prompt", "--role", "--type",
                       "--other-user", "--command-timeout", "--chroot", "--close-from"});
      continue;
    }
    if (prog == "doas") {
      i = skipOptions(w, i + 1, "uC");
      continue;
    }
    if (prog == "env") {
      size_t k = i + 1;
      while (k < w.size()) {
        const auto& o = w[k];
        if (o == "--") {
          ++k;
          break;
        }
        // -S hands its string plus the following words to readText. For the attached forms, the
        // value starts after the first '=' or 'S', so "-Sfoo" gives "foo".
        if (o == "-S" || o == "--split-string") {
          if (depth < kMaxNesting && k + 1 < w.size())
            readText(w[k + 1] + " " + rest(k + 2), depth + 1, out);
          return;
        }
        if (base::startsWith(o, "--split-string=") || (base::startsWith(o, "-S") && o.size() > 2)) {
          auto inner = o.substr(o.find_first_of("=S") + 1);
          if (depth < kMaxNesting) readText(inner + " " + rest(k + 1), depth + 1, out);
          return;
        }
        // These env options take their value as a separate word, so two words are skipped.
        if (o == "-u" || o == "-C" || o == "--unset" || o == "--chdir") {
          k += 2;
          continue;
        }
        if (isOption(o) || isAssignment(o)) {
          ++k;
          continue;
        }
        break;
      }
      i = k;
      continue;
    }
    if (prog == "time") {
      i = skipOptions(w, i + 1, "fo", {"--format", "--output"});
      continue;
    }
    if (prog == "nice") {
      i = skipOptions(w, i + 1, "n", {"--adjustment"});
      continue;
    }
    if (prog == "ionice") {
      i = skipOptions(w, i + 1, "cnpPu", {"--class", "--classdata"});
      continue;
    }
    if (prog == "stdbuf") {
      i = skipOptions(w, i + 1, "ioe", {"--input", "--output", "--error"});
      continue;
    }
    if (prog == "setsid" || prog == "command" || prog == "unbuffer" || prog == "catchsegv") {
      i = skipOptions(w, i + 1, "");
      continue;
    }
    if (prog == "exec") {
      i = skipOptions(w, i + 1, "a");
      continue;
    }
    if (prog == "chrt") {
      i = skipOptions(w, i + 1, "T", {"--sched-runtime"});
      // chrt, taskset, timeout and flock each take one positional word before the command, and
      // that word is skipped.
      if (i < w.size()) ++i;  // priority
      continue;
    }
    if (prog == "taskset") {
      i = skipOptions(w, i + 1, "");
      if (i < w.size()) ++i;  // mask
      continue;
    }
    if (prog == "timeout") {
      i = skipOptions(w, i + 1, "sk", {"--signal", "--kill-after"});
      if (i < w.size()) ++i;  // duration
      continue;
    }
    if (prog == "flock") {
      i = skipOptions(w, i + 1, "wEc", {"--timeout", "--conflict-exit-code", "--command"});
      if (i < w.size()) ++i;  // lock file
      continue;
    }
    if (prog == "xargs") {
      // Marks the final command as getting arguments from input, so "xargs rm" counts as
      // destructive even without operands.
      fromXargs = true;
      i = skipOptions(w, i + 1, "adEeIiLlnPs",
                      {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines",
                       "--max-args", "--max-procs", "--max-chars", "--process-slot-var"});
      continue;
    }
    if (prog == "watch") {
      size_t k = skipOptions(w, i + 1, "nqd", {"--interval", "--differences"});
      if (depth < kMaxNesting && k < w.size()) readText(rest(k), depth + 1, out);
      return;
    }
    if (prog == "eval") {
      if (depth < kMaxNesting) readText(rest(i + 1), depth + 1, out);
      return;
    }
    static const std::set<std::string> shells = {"bash", "sh",  "dash", "zsh",    "ksh",
                                                 "mksh", "ash", "fish", "busybox"};
    if (shells.count(prog)) {
      size_t k = i + 1;
      if (prog == "busybox" && k < w.size() && (w[k] == "sh" || w[k] == "ash")) ++k;
      bool hasC = false;
      while (k < w.size() && isOption(w[k]) && w[k] != "--") {
        // Any short cluster containing 'c', such as "-c", "-ec" or "-lc", makes the first
        // non-option word a script that is reread. "-o", "+o", "-O", "--rcfile" and "--init-file"
        // also skip their value.
        if (w[k][1] != '-' && w[k].find('c') != std::string::npos) hasC = true;
        if (w[k] == "-o" || w[k] == "+o" || w[k] == "-O" || w[k] == "--rcfile" ||
            w[k] == "--init-file")
          ++k;
        ++k;
      }
      if (hasC) {
        if (depth < kMaxNesting && k < w.size()) readText(w[k], depth + 1, out);
        return;
      }
      // Without -c the shell itself is emitted, with a script file or other words as its
      // arguments.
      out.push_back({prog, std::vector<std::string>(w.begin() + static_cast<long>(i) + 1, w.end()),
                     sc.writes});
      return;
    }
    if (prog == "su" || prog == "runuser") {
      // A -c or --command anywhere after su rereads its value. Otherwise su falls through as a
      // plain command.
      for (size_t k = i + 1; k + 1 < w.size(); ++k)
        if (w[k] == "-c" || w[k] == "--command") {
          if (depth < kMaxNesting) readText(w[k + 1], depth + 1, out);
          return;
        }
    }
    PosixCommand cmd{prog, std::vector<std::string>(w.begin() + static_cast<long>(i) + 1, w.end()),
                     sc.writes, fromXargs};
    if (prog == "find") {
      // The command of -exec / -execdir / -ok runs for every file found.
      for (size_t k = 0; k < cmd.args.size(); ++k) {
        const auto& a = cmd.args[k];
        if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
        Simple inner;
        size_t e = k + 1;
        for (; e < cmd.args.size() && cmd.args[e] != ";" && cmd.args[e] != "+"; ++e)
          inner.words.push_back(cmd.args[e]);
        if (depth < kMaxNesting && !inner.words.empty()) expand(inner, depth + 1, out);
        k = e;
      }
    }
    out.push_back(std::move(cmd));
    return;
  }
}

// Nested texts are copied into strings because Splitter may pass views into temporaries. Outer
// commands are emitted first, then the nested texts are read one level deeper; past kMaxNesting
// they are not read.
void readText(std::string_view text, int depth, std::vector<PosixCommand>& out) {
  std::vector<std::string> nestedTexts;
  Splitter sp(text, [&](std::string_view inner) { nestedTexts.emplace_back(inner); });
  auto simples = sp.run();
  for (auto& sc : simples) expand(sc, depth, out);
  if (depth < kMaxNesting)
    for (auto& n : nestedTexts) readText(n, depth + 1, out);
}

// --- what counts --------------------------------------------------------------------------------

std::vector<std::string> operands(const PosixCommand& c) {
  std::vector<std::string> out;
  bool endOfOptions = false;
  for (auto& a : c.args) {
    if (!endOfOptions && a == "--") {
      endOfOptions = true;
      continue;
    }
    if (!endOfOptions && isOption(a)) continue;
    out.push_back(a);
  }
  return out;
}

// Compares whole words only, so "-rf" does not match "-r".
bool hasArg(const PosixCommand& c, std::initializer_list<const char*> names) {
  for (auto& a : c.args)
    for (auto* n : names)
      if (a == n) return true;
  return false;
}

// The first argument that is not an option (a subcommand such as "remove").
std::string subcommand(const PosixCommand& c) {
  for (auto& a : c.args)
    if (!isOption(a)) return a;
  return "";
}

// Stops at "--". Long options must equal one of longNames; short clusters match the letter
// anywhere, so "-rf" has 'r'. Case matters, hence the separate 'R' test in isRecursiveRm.
bool hasShortFlag(const PosixCommand& c, char flag,
                  std::initializer_list<const char*> longNames = {}) {
  for (auto& a : c.args) {
    if (a == "--") break;
    if (base::startsWith(a, "--")) {
      for (auto* l : longNames)
        if (a == l) return true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a.find(flag, 1) != std::string::npos) return true;
  }
  return false;
}

// A prefix match on disk-like device names, such as /dev/sda1, /dev/nvme0n1 or /dev/mapper/x.
bool isBlockDevice(const std::string& path) {
  static const base::Regex dev(
      R"(^/dev/(?:sd|hd|vd|xvd|nvme|mmcblk|loop|md|dm-|sr|disk/|mapper/|block/))");
  return dev.test(path);
}

// Writes under /dev, /proc or /sys other than the harmless sinks.
bool isSystemPath(const std::string& path) {
  static const base::Regex harmless(
      R"(^/dev/(?:null|zero|full|stdout|stderr|stdin|tty|fd/\d+|shm/.*|pts/.*)$)");
  static const base::Regex system(R"(^/(?:dev|proc|sys)(?:/|$))");
  return system.test(path) && !harmless.test(path);
}

// Matches a function whose body pipes its own name to itself, such as ":(){ :|:& };:". It runs on
// raw text because the splitter breaks such text at '|' and braces.
bool isForkBomb(std::string_view text) {
  static const base::Regex bomb(R"(([A-Za-z_:.][\w:.]*)\s*\(\s*\)\s*\{[^}]*\1\s*\|\s*&?\s*\1)");
  return bomb.test(text);
}

// For init and telinit, only runlevels 0 and 6 count.
bool isShutdown(const PosixCommand& c) {
  const auto& p = c.program;
  if (p == "shutdown" || p == "reboot" || p == "poweroff" || p == "halt") return true;
  if ((p == "init" || p == "telinit") && (subcommand(c) == "0" || subcommand(c) == "6"))
    return true;
  if (p == "systemctl") {
    static const std::set<std::string> power = {"poweroff", "reboot", "halt", "kexec",
                                                "soft-reboot"};
    return power.count(subcommand(c)) > 0;
  }
  return false;
}

bool isDiskFormat(const PosixCommand& c) {
  const auto& p = c.program;
  return p == "mkfs" || base::startsWith(p, "mkfs.") || p == "mke2fs" || p == "mkntfs" ||
         p == "mkswap" || p == "mkdosfs";
}

bool isRecursiveRm(const PosixCommand& c) {
  return c.program == "rm" && (hasShortFlag(c, 'r', {"--recursive"}) || hasShortFlag(c, 'R'));
}

// The checks run in order, and the first program-specific branch decides. A write to a block
// device counts for any program, e.g. "echo x > /dev/sda". The rm family needs an operand or xargs
// input, so a bare "rm -f" does not count.
bool isDestructive(const PosixCommand& c) {
  const auto& p = c.program;
  auto sub = subcommand(c);
  for (auto& t : c.writes)
    if (isBlockDevice(t)) return true;
  if (p == "rm" || p == "unlink" || p == "shred" || p == "truncate" || p == "srm")
    return !operands(c).empty() || c.argsFromInput;
  if (p == "find") return hasArg(c, {"-delete"});
  if (isDiskFormat(c)) return true;
  static const std::set<std::string> disks = {"wipefs", "fdisk",  "sfdisk",     "cfdisk",  "gdisk",
                                              "sgdisk", "parted", "blkdiscard", "diskutil"};
  if (disks.count(p)) return true;
  // dd counts only when its of= target is a block device or system path; for tee only block
  // devices count here.
  if (p == "dd") {
    for (auto& a : c.args)
      if (base::startsWith(a, "of=") && (isBlockDevice(a.substr(3)) || isSystemPath(a.substr(3))))
        return true;
    return false;
  }
  if (p == "tee") {
    for (auto& o : operands(c))
      if (isBlockDevice(o)) return true;
    return false;
  }
  if (isShutdown(c)) return true;
  // Power verbs were already caught by isShutdown, so this covers stopping or masking services and
  // state changes.
  if (p == "systemctl") {
    static const std::set<std::string> service = {"stop",      "disable", "mask",
                                                  "kill",      "isolate", "rescue",
                                                  "emergency", "suspend", "hibernate"};
    return service.count(sub) > 0;
  }
  // Matches "service NAME stop".
  if (p == "service") {
    auto ops = operands(c);
    return ops.size() >= 2 && ops[1] == "stop";
  }
  // The kill family counts whatever its arguments are.
  if (p == "kill" || p == "killall" || p == "pkill" || p == "xkill" || p == "skill") return true;
  if (p == "apt" || p == "apt-get" || p == "aptitude")
    return sub == "remove" || sub == "purge" || sub == "autoremove";
  if (p == "dpkg") return hasArg(c, {"-r", "-P", "--remove", "--purge"});
  if (p == "pip" || p == "pip3" || p == "pipx") return sub == "uninstall";
  if (p == "snap" || p == "dnf" || p == "yum" || p == "zypper")
    return sub == "remove" || sub == "erase" || sub == "rm";
  if (p == "flatpak") return sub == "uninstall";
  // Any argument starting with "-R", such as "-Rns", counts as removal.
  if (p == "pacman") {
    for (auto& a : c.args)
      if (base::startsWith(a, "-R") || a == "--remove") return true;
    return false;
  }
  // Only global uninstalls count.
  if (p == "npm" || p == "pnpm")
    return (sub == "uninstall" || sub == "remove" || sub == "rm" || sub == "un" || sub == "r") &&
           hasArg(c, {"-g", "--global"});
  if (p == "journalctl") {
    for (auto& a : c.args)
      if (base::startsWith(a, "--vacuum-") || a == "--rotate") return true;
    return false;
  }
  // "ip addr flush dev eth0" gives operands addr and flush, so it counts. Options such as "-4" are
  // not operands.
  if (p == "ip") {
    auto ops = operands(c);
    static const std::set<std::string> objects = {"link",  "l", "addr",  "address", "a",
                                                  "route", "r", "neigh", "rule"};
    return ops.size() >= 2 && objects.count(ops[0]) &&
           (ops[1] == "del" || ops[1] == "delete" || ops[1] == "flush");
  }
  // Matches exact words, which also covers "nft flush ruleset".
  if (p == "iptables" || p == "ip6tables" || p == "nft")
    return hasArg(c,
                  {"-F", "--flush", "-X", "--delete-chain", "-D", "--delete", "flush", "delete"});
  if (p == "nmcli") {
    auto ops = operands(c);
    return ops.size() >= 2 && (ops[0] == "connection" || ops[0] == "con" || ops[0] == "c") &&
           (ops[1] == "delete" || ops[1] == "del");
  }
  if (p == "ufw") return sub == "reset" || sub == "disable";
  if (p == "crontab") return hasArg(c, {"-r"});
  return false;
}

}  // namespace

std::vector<PosixCommand> readPosixCommands(std::string_view text) {
  std::vector<PosixCommand> out;
  readText(text, 0, out);
  return out;
}

// The fork-bomb test runs first on the whole text, then each read command is checked in turn.
bool isDestructivePosixCommand(std::string_view text) {
  if (isForkBomb(text)) return true;
  for (auto& c : readPosixCommands(text))
    if (isDestructive(c)) return true;
  return false;
}

// Labels come out in a fixed order, each at most once, however many commands match.
std::vector<std::string> dangerousPosixLabels(std::string_view text) {
  bool root = false, format = false, wildcard = false, shutdown = false, system = false;
  static const std::set<std::string> rootTargets = {
      "/",      "/*",   "/.",    "//",    "/bin",  "/boot", "/dev", "/etc", "/home", "/lib",
      "/lib64", "/opt", "/proc", "/root", "/sbin", "/srv",  "/sys", "/usr", "/var"};
  for (auto& c : readPosixCommands(text)) {
    if (c.program == "rm") {
      bool recursive = isRecursiveRm(c);
      if (hasArg(c, {"--no-preserve-root"})) root = true;
      for (auto& o : operands(c)) {
        std::string t = o;
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        if (base::endsWith(t, "/*") && t.size() > 2) t = t.substr(0, t.size() - 2);
        // Root targets count only for recursive rm, but --no-preserve-root sets the label by
        // itself.
        if (recursive && rootTargets.count(t)) root = true;
        // This test uses the raw operand and does not need recursion.
        if (o == "*" || o == "*.*") wildcard = true;
      }
    }
    if (isDiskFormat(c)) format = true;
    if (isShutdown(c)) shutdown = true;
    for (auto& t : c.writes)
      if (isSystemPath(t)) system = true;
    if (c.program == "dd")
      for (auto& a : c.args)
        if (base::startsWith(a, "of=") && isSystemPath(a.substr(3))) system = true;
    if (c.program == "tee")
      for (auto& o : operands(c))
        if (isSystemPath(o)) system = true;
  }
  std::vector<std::string> labels;
  if (root) labels.push_back("Recursive deletion of root");
  if (format) labels.push_back("Drive formatting");
  if (wildcard) labels.push_back("Wildcard deletion");
  if (shutdown) labels.push_back("System shutdown/restart");
  if (isForkBomb(text)) labels.push_back("Fork bomb pattern");
  if (system) labels.push_back("Writing to system paths");
  return labels;
}

}  // namespace veltra::tools
