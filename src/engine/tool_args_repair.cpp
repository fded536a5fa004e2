/*
 * Turns the raw argument text of a tool call into a JSON object, repairing it when it is not
 * strict JSON. parseToolArguments tries, in order: a strict parse, the file-tool extractor, a
 * parse of repairJsonText's output, a parse of the first balanced bracket value, the file-tool
 * extractor again, then the exec extractor. The first object it gets goes through accept.
 * repairJsonText chains text passes that convert single quotes, quote bare keys and drop trailing
 * commas, escape raw control characters and stray quotes in strings, and finally close open
 * strings and brackets. accept refuses a repaired command that cannot be found in the raw text as
 * written.
 */
#include "engine/tool_args_repair.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace veltra::engine {

// accept sets this as parseError when it throws away a repaired command.
const char* const COMMAND_REPAIR_REFUSAL =
    "the arguments are not valid JSON and the command text could not be read back exactly as "
    "written, so the command was not run";

namespace {

// Deeper nesting than any tool takes; refused so that no later step recurses without bound.
constexpr int kMaxNesting = 128;

bool isWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns the first non-white-space index at or after i, or s.size().
std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// Parses an object; the error text (without the library's "[json.exception...] " prefix) when
// the text is not JSON, "Invalid JSON" when it is JSON but not an object.
std::optional<Json> parseObject(std::string_view text, std::string* error = nullptr) {
  try {
    // Json::parse throws on text that is not JSON. JSON that is not an object falls through with
    // "Invalid JSON".
    auto j = Json::parse(text.begin(), text.end());
    if (j.is_object()) return j;
    if (error) *error = "Invalid JSON";
  } catch (const std::exception& e) {
    if (error) {
      std::string m = e.what();
      // rfind at position 0 only tests for the prefix. The message is then cut after the first "]
      // ".
      if (m.rfind("[json.exception.", 0) == 0) {
        auto close = m.find("] ");
        if (close != std::string::npos) m = m.substr(close + 2);
      }
      *error = m;
    }
  }
  return std::nullopt;
}

// Bracket depth outside strings (a cheap bound before anything parses the text).
int maxNesting(std::string_view s) {
  // Brackets inside strings are skipped, and a closer at depth 0 is ignored, so stray closers
  // cannot push the depth negative; bracket kinds are not matched. For example,
  // {"a":[1,{"b":"[["}]} gives 3.
  int depth = 0, best = 0;
  bool inStr = false, esc = false;
  for (char c : s) {
    if (inStr) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"')
      inStr = true;
    else if (c == '{' || c == '[')
      best = std::max(best, ++depth);
    else if ((c == '}' || c == ']') && depth > 0)
      --depth;
  }
  return best;
}

// --- repair steps
// ---------------------------------------------------------------------------------

std::string convertSingleQuotes(std::string_view s) {
  // Every single quote outside a double-quoted string becomes a double quote and toggles inSingle.
  // A backslash copies the next character untouched, so \' survives. A double quote inside
  // single-quoted text stays raw, and repairStringContents later escapes it unless a delimiter
  // follows.
  std::string out;
  out.reserve(s.size());
  bool inDouble = false, inSingle = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      out += c;
      if (i + 1 < s.size()) out += s[++i];
      continue;
    }
    if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
      out += '"';
      continue;
    }
    if (c == '"' && !inSingle) inDouble = !inDouble;
    out += c;
  }
  return out;
}

bool isIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Bare keys and trailing commas. Both walk outside strings only, so that text inside a string
// (a file's content, a command) is never rewritten.
std::string quoteBareKeysAndDropTrailingCommas(std::string_view s) {
  // For example, {a: 1, b: 2,} becomes {"a": 1, "b": 2}. A dropped trailing comma also skips the
  // key check, since a closer follows it.
  std::string out;
  out.reserve(s.size() + 16);
  bool inStr = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      out += c;
      if (c == '\\' && i + 1 < s.size())
        out += s[++i];
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
      out += c;
      continue;
    }
    if (c == ',') {
      auto j = skipWs(s, i + 1);
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;  // trailing comma
    }
    out += c;
    if (c == '{' || c == ',') {
      auto j = skipWs(s, i + 1);
      if (j < s.size() && isIdentStart(s[j])) {
        auto k = j;
        while (k < s.size() && isIdentChar(s[k])) ++k;
        auto colon = skipWs(s, k);
        if (colon < s.size() && s[colon] == ':') {
          // The white space between the opener or comma and the key is kept, then the identifier
          // is wrapped in quotes.
          out.append(s.substr(i + 1, j - i - 1));
          out += '"';
          out.append(s.substr(j, k - j));
          out += '"';
          // The loop's ++i then resumes at the first character after the identifier.
          i = k - 1;
        }
      }
    }
  }
  return out;
}

char lastNonWs(const std::string& out) {
  for (auto it = out.rbegin(); it != out.rend(); ++it)
    if (!isWs(*it)) return *it;
  return 0;
}

// Inside strings, raw newline, CR and tab become escapes. A quote ends the string only when end of
// text, ',', '}' or ']' follows it, or ':' for a key (a string opened right after '{' or ','); any
// other quote is escaped. For example, {"cmd": "echo "hi" now"} becomes {"cmd": "echo \"hi\"
// now"}.
std::string repairStringContents(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inStr = false, keyPos = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inStr) {
      if (c == '"') {
        char prev = lastNonWs(out);
        // Key position is judged from the output built so far, so white space that was already
        // copied does not matter.
        keyPos = prev == '{' || prev == ',';
        inStr = true;
      }
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < s.size()) out += s[++i];
      continue;
    }
    if (c == '"') {
      auto j = skipWs(s, i + 1);
      if (j >= s.size() || s[j] == ',' || s[j] == '}' || s[j] == ']' || (keyPos && s[j] == ':')) {
        out += c;
        inStr = false;
      } else {
        out += "\\\"";
      }
      continue;
    }
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// open is the stack of unclosed openers outside strings. inStr means the text ends inside a
// string. trailingEscape means it ends there right after an unpaired backslash.
struct BracketScan {
  std::vector<char> open;
  bool inStr = false;
  bool trailingEscape = false;
};

// A closer that does not match the top opener is ignored rather than popped, so "{]" leaves '{'
// open.
BracketScan scanBrackets(std::string_view s) {
  BracketScan r;
  bool esc = false;
  for (char c : s) {
    if (r.inStr) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        r.inStr = false;
      continue;
    }
    if (c == '"')
      r.inStr = true;
    else if (c == '{' || c == '[')
      r.open.push_back(c);
    else if ((c == '}' && !r.open.empty() && r.open.back() == '{') ||
             (c == ']' && !r.open.empty() && r.open.back() == '['))
      r.open.pop_back();
  }
  r.trailingEscape = r.inStr && esc;
  return r;
}

// The open string is closed first, then the closers are appended in reverse order. For example,
// {"a":[1,{"b":"x becomes {"a":[1,{"b":"x"}]}.
std::string closeBrackets(std::string s) {
  auto scan = scanBrackets(s);
  if (scan.inStr) {
    // A dangling backslash would escape the closing quote.
    if (scan.trailingEscape) s.pop_back();
    s += '"';
  }
  for (auto it = scan.open.rbegin(); it != scan.open.rend(); ++it) s += *it == '{' ? '}' : ']';
  return s;
}

// When the text still ends inside a string, a final backslash is dropped so it cannot escape the
// added quote.
std::string closeOpenString(std::string s) {
  auto scan = scanBrackets(s);
  if (!scan.inStr) return s;
  if (!s.empty() && s.back() == '\\') s.pop_back();
  s += '"';
  return s;
}

// The first balanced JSON value of the raw text: from the first "{" or "[" to the bracket that
// closes it; when it never closes, the repaired tail.
std::optional<std::string> firstBalancedValue(std::string_view s, bool& closed) {
  auto start = s.find_first_of("{[");
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<char> stack;
  bool inStr = false, esc = false;
  // Bracket kinds are not checked. The first closer that empties the stack ends the value, and
  // anything after it is dropped, so Sure: {"a":1} done gives {"a":1}.
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      if (stack.empty()) {
        closed = true;
        return std::string(s.substr(start, i - start + 1));
      }
    }
  }
  // When the value never closes, everything from the first opener goes through the full repair.
  closed = false;
  return repairJsonText(s.substr(start));
}

// --- extractors -------------------------------------------------------------------------------

std::string unescapeSequential(std::string s, bool withCr) {
  s = base::replaceAll(s, "\\n", "\n");
  if (withCr) s = base::replaceAll(s, "\\r", "\r");
  s = base::replaceAll(s, "\\t", "\t");
  s = base::replaceAll(s, "\\\"", "\"");
  s = base::replaceAll(s, "\\\\", "\\");
  return s;
}

// Position just after `"key"` + ws + ":" + ws, searching from `from`; npos when absent.
std::size_t findKeyValue(std::string_view s, std::string_view key, std::size_t from = 0) {
  // Occurrences of the quoted key that are not followed by ':' are skipped, such as the same word
  // used as a value. The returned index may equal s.size().
  std::string quoted = "\"" + std::string(key) + "\"";
  for (auto pos = s.find(quoted, from); pos != std::string_view::npos;
       pos = s.find(quoted, pos + 1)) {
    auto i = skipWs(s, pos + quoted.size());
    if (i < s.size() && s[i] == ':') return skipWs(s, i + 1);
  }
  return std::string_view::npos;
}

// A proper JSON string starting at the quote at `i`: its escaped body and the index after the
// closing quote.
std::optional<std::pair<std::string, std::size_t>> jsonStringAt(std::string_view s, std::size_t i) {
  // A backslash skips the next character. The body is returned still escaped. When no closing
  // quote exists the result is nullopt.
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == '"') return std::make_pair(std::string(s.substr(i + 1, j - i - 1)), j + 1);
  }
  return std::nullopt;
}

// The first `"key": "<string>"` whose string closes. A string that never closes means no later
// one can (escapes pair up the same way from any later quote), so the search stops there and
// stays linear.
std::optional<std::string> stringValue(std::string_view s, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  for (auto pos = s.find(quoted); pos != std::string_view::npos; pos = s.find(quoted, pos + 1)) {
    auto i = skipWs(s, pos + quoted.size());
    // Occurrences whose value is not a string (after a colon) are passed over, such as a numeric
    // value.
    if (i >= s.size() || s[i] != ':') continue;
    i = skipWs(s, i + 1);
    if (i >= s.size() || s[i] != '"') continue;
    if (auto v = jsonStringAt(s, i)) return v->first;
    return std::nullopt;
  }
  return std::nullopt;
}

// Shortest text between the opening quote at `i` and a quote followed by optional white space and
// "," or "}".
std::optional<std::string> lazyStringValue(std::string_view s, std::size_t i) {
  // Inner quotes that are not followed by ',' or '}' stay in the value, so "find": "say "hi" now",
  // gives say "hi" now. ']' does not end the value.
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  for (auto q = s.find('"', i + 1); q != std::string_view::npos; q = s.find('"', q + 1)) {
    auto j = skipWs(s, q + 1);
    if (j < s.size() && (s[j] == ',' || s[j] == '}'))
      return std::string(s.substr(i + 1, q - i - 1));
  }
  return std::nullopt;
}

// Text from the quote at `open` to the last quote of the text (skipping trailing white space,
// "}" and "]"; when the last character is not a quote, back to the previous one). A closing quote
// preceded by an odd number of backslashes is escaped, so the end moves back to the quote before.
std::optional<std::string> greedyStringValue(std::string_view s, std::size_t open) {
  // For example, {"content": "a"b"} trims the '}' and ends at the last quote, giving a"b. When the
  // only candidate end quote is escaped and the quote before it is the opening one, the result is
  // nullopt.
  if (open >= s.size() || s[open] != '"') return std::nullopt;
  std::size_t end = s.size();
  while (end > 0 && (isWs(s[end - 1]) || s[end - 1] == '}' || s[end - 1] == ']')) --end;
  if (end == 0) return std::nullopt;
  std::size_t q = end - 1;
  if (s[q] != '"') {
    q = s.rfind('"', q);
    if (q == std::string_view::npos) return std::nullopt;
  }
  if (q <= open) return std::nullopt;
  std::size_t slashes = 0;
  while (q - slashes > open + 1 && s[q - 1 - slashes] == '\\') ++slashes;
  if (slashes % 2 == 1) {
    auto prev = s.rfind('"', q - 1);
    if (prev == std::string_view::npos || prev <= open) return std::nullopt;
    q = prev;
  }
  return std::string(s.substr(open + 1, q - open - 1));
}

// Accepts unsigned digits only, so a leading sign gives nullopt.
std::optional<long long> integerValue(std::string_view s, std::string_view key) {
  auto i = findKeyValue(s, key);
  if (i == std::string_view::npos || i >= s.size() ||
      !std::isdigit(static_cast<unsigned char>(s[i])))
    return std::nullopt;
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // The value is bounded before each step, so v * 10 + 9 stays far inside long long. A value
    // that passes 10^12 while digits remain gives nullopt.
    if (v > 1'000'000'000'000LL) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<bool> boolValue(std::string_view s, std::string_view key) {
  auto i = findKeyValue(s, key);
  if (i == std::string_view::npos) return std::nullopt;
  // Reads up to five characters, lowercased. Any text starting with "true" counts, such as
  // "TRUE}", but false needs exactly "false".
  auto word = base::asciiLower(s.substr(i, 5));
  if (base::startsWith(word, "true")) return true;
  if (word == "false") return false;
  return std::nullopt;
}

std::optional<std::string> readPath(std::string_view s) {
  // The first `path` or `file_path` key, whichever stands first in the text.
  std::optional<std::string> best;
  std::size_t bestPos = std::string_view::npos;
  // A later file_path wins only if it stands before a path already found. The quoted "path" cannot
  // match inside "file_path", because an underscore, not a quote, precedes "path" there.
  for (std::string_view key : {"path", "file_path"}) {
    std::string quoted = "\"" + std::string(key) + "\"";
    for (auto pos = s.find(quoted); pos != std::string_view::npos && pos < bestPos;
         pos = s.find(quoted, pos + 1)) {
      auto i = skipWs(s, pos + quoted.size());
      if (i >= s.size() || s[i] != ':') continue;
      i = skipWs(s, i + 1);
      if (i >= s.size() || s[i] != '"') continue;
      if (auto v = jsonStringAt(s, i)) {
        best = base::replaceAll(base::replaceAll(v->first, "\\\\", "\\"), "\\\"", "\"");
        bestPos = pos;
      }
      break;  // an unclosed string: no later one closes either
    }
  }
  return best;
}

bool hasStringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string();
}

// Does nothing unless some top-level string contains '&'. Then entities are decoded in every
// top-level string except content and replace, and nested values are left alone. The replacements
// run in sequence, so "&amp;lt;" becomes "&lt;" and then "<".
void decodeEntities(Json& args) {
  bool any = false;
  for (auto& [k, v] : args.items())
    if (v.is_string() && v.get_ref<const std::string&>().find('&') != std::string::npos) any = true;
  if (!any) return;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!it->is_string() || it.key() == "content" || it.key() == "replace") continue;
    std::string s = it->get<std::string>();
    for (auto [from, to] : std::array<std::pair<const char*, const char*>, 6>{{{"&amp;", "&"},
                                                                               {"&lt;", "<"},
                                                                               {"&gt;", ">"},
                                                                               {"&quot;", "\""},
                                                                               {"&#39;", "'"},
                                                                               {"&#x27;", "'"}}})
      s = base::replaceAll(s, from, to);
    *it = s;
  }
}

// The JSON spelling of a string without its quotes (JSON.stringify's escapes).
std::string jsonBody(const std::string& s) {
  // Strips the surrounding quotes from the stringified form.
  auto quoted = base::jsonStringify(Json(s));
  return quoted.substr(1, quoted.size() - 2);
}

// Whether the command stands in the raw text as written: between quotes, in its JSON spelling,
// literally, or with only backslashes and control characters escaped (quotes left raw).
bool commandWrittenAsIs(std::string_view raw, const std::string& command) {
  // loose escapes backslashes and control characters but leaves quotes raw.
  std::string loose;
  for (char c : command) {
    if (c == '\\')
      loose += "\\\\";
    else if (c == '\n')
      loose += "\\n";
    else if (c == '\r')
      loose += "\\r";
    else if (c == '\t')
      loose += "\\t";
    else
      loose += c;
  }
  // Tries each of the three spellings between double quotes and between single quotes. The
  // single-quoted forms cover text that convertSingleQuotes rewrote.
  for (const std::string& body : {jsonBody(command), command, loose}) {
    if (raw.find("\"" + body + "\"") != std::string_view::npos) return true;
    if (raw.find("'" + body + "'") != std::string_view::npos) return true;
  }
  return false;
}

bool isFileTool(std::string_view t) {
  return t == "write_file" || t == "create_file" || t == "edit_file";
}

}  // namespace

// Six tool names count as command tools, but parseToolArguments tries the exec extractor only for
// "exec".
bool isCommandTool(std::string_view t) {
  return t == "exec" || t == "process" || t == "run_command" || t == "run_cmd" || t == "run_wsl" ||
         t == "run_background";
}

// Text that is empty after trimming becomes "{}". Quotes are converted first so the later passes
// see double-quoted strings, and brackets are closed last, after the strings are repaired.
std::string repairJsonText(std::string_view text) {
  std::string s = base::jsTrim(text);
  if (s.empty()) return "{}";
  s = convertSingleQuotes(s);
  s = quoteBareKeysAndDropTrailingCommas(s);
  s = repairStringContents(s);
  s = closeBrackets(std::move(s));
  return closeOpenString(std::move(s));
}

std::optional<Json> extractFileToolArguments(std::string_view s, std::string_view tool) {
  // nullopt for tools other than the three file tools, and when no path can be read. Otherwise the
  // object holds at least "path".
  if (!isFileTool(tool)) return std::nullopt;
  auto path = readPath(s);
  if (!path) return std::nullopt;
  Json out = Json::object();
  out["path"] = *path;
  if (tool == "edit_file") {
    auto explanation = [&](Json& o) {
      if (auto e = stringValue(s, "explanation")) o["explanation"] = unescapeSequential(*e, false);
    };
    // For edit_file, a find key selects find/replace mode ahead of the line-range mode.
    auto findAt = findKeyValue(s, "find");
    if (findAt != std::string_view::npos) {
      auto find = lazyStringValue(s, findAt);
      // When the value of find cannot be delimited, only the path is returned.
      if (!find) return out;
      out["find"] = unescapeSequential(*find, false);
      auto replaceAt = findKeyValue(s, "replace");
      std::optional<std::string> replace;
      if (replaceAt != std::string_view::npos) replace = lazyStringValue(s, replaceAt);
      // A missing or unreadable replace becomes an empty string.
      out["replace"] = replace ? unescapeSequential(*replace, false) : std::string();
      if (auto all = boolValue(s, "replaceAll")) out["replaceAll"] = *all;
      explanation(out);
      return out;
    }
    auto start = integerValue(s, "startLine");
    auto end = integerValue(s, "endLine");
    // Line-range mode needs both integers; without them only the path is returned.
    if (start && end) {
      out["startLine"] = *start;
      out["endLine"] = *end;
      auto replaceAt = findKeyValue(s, "replace");
      std::optional<std::string> replace;
      if (replaceAt != std::string_view::npos) {
        replace = lazyStringValue(s, replaceAt);
        // The greedy read takes the value up to the last quote of the text when no quote followed
        // by ',' or '}' ends it.
        if (!replace) replace = greedyStringValue(s, replaceAt);
      }
      out["replace"] = replace ? unescapeSequential(*replace, false) : std::string();
      explanation(out);
    }
    return out;
  }
  auto contentAt = findKeyValue(s, "content");
  if (contentAt == std::string_view::npos) return out;
  // For write_file and create_file, content is read greedily and unescaped including \r, so quotes
  // inside file text stay part of the content.
  if (auto content = greedyStringValue(s, contentAt))
    out["content"] = unescapeSequential(*content, true);
  return out;
}

std::optional<Json> extractExecArguments(std::string_view s) {
  // Any "env" key refuses the extraction.
  if (findKeyValue(s, "env") != std::string_view::npos) return std::nullopt;
  auto open = findKeyValue(s, "command");
  if (open == std::string_view::npos || open >= s.size() || s[open] != '"') return std::nullopt;
  static const std::array<std::string_view, 7> kFollowers = {
      "cwd", "shell", "timeout", "background", "distro", "user", "label"};
  std::optional<std::size_t> close;
  // The command ends at the first unescaped quote followed by end of text, by a final '}', or by a
  // comma and one of the seven follower keys with a colon. For example, in {"command": "echo "a,
  // b"", "cwd": "/tmp"} the command is echo "a, b".
  for (std::size_t q = open + 1; q < s.size() && !close; ++q) {
    if (s[q] == '\\') {
      ++q;
      continue;
    }
    if (s[q] != '"') continue;
    auto j = skipWs(s, q + 1);
    if (j >= s.size()) {
      close = q;
    } else if (s[j] == '}' && skipWs(s, j + 1) >= s.size()) {
      close = q;
    } else if (s[j] == ',') {
      auto k = skipWs(s, j + 1);
      for (auto key : kFollowers) {
        std::string quoted = "\"" + std::string(key) + "\"";
        if (s.substr(k, quoted.size()) == quoted) {
          auto colon = skipWs(s, k + quoted.size());
          if (colon < s.size() && s[colon] == ':') close = q;
          break;
        }
      }
    }
  }
  if (!close) return std::nullopt;
  auto command = unescapeSequential(std::string(s.substr(open + 1, *close - open - 1)), true);
  // A command that is blank after unescaping gives nullopt.
  if (base::isBlank(command)) return std::nullopt;
  // The command string is cut out of the text, so later keys are searched only outside it.
  std::string rest = std::string(s.substr(0, open)) + std::string(s.substr(*close + 1));
  Json out = Json::object();
  out["command"] = command;
  for (std::string_view key : {"cwd", "shell"})
    if (auto v = stringValue(rest, key)) out[std::string(key)] = unescapeSequential(*v, true);
  auto t = findKeyValue(rest, "timeout");
  if (t != std::string_view::npos) {
    std::size_t i = t;
    // Takes an optional minus, digits and an optional fraction, then parses them as JSON, so "-5"
    // and "2.5" become numbers. A bare minus has no digits and is skipped.
    if (i < rest.size() && rest[i] == '-') ++i;
    auto digits = i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > digits) {
      if (i + 1 < rest.size() && rest[i] == '.' &&
          std::isdigit(static_cast<unsigned char>(rest[i + 1]))) {
        ++i;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      }
      if (auto n = base::jsonParse(rest.substr(t, i - t)); n && n->is_number()) out["timeout"] = *n;
    }
  }
  if (auto b = boolValue(rest, "background")) out["background"] = *b;
  for (std::string_view key : {"distro", "user", "label"})
    if (auto v = stringValue(rest, key)) out[std::string(key)] = unescapeSequential(*v, true);
  return out;
}

ParsedToolArguments parseToolArguments(std::string_view rawIn, std::string_view tool) {
  ParsedToolArguments r;
  r.args = Json::object();
  const std::string raw = base::repairUtf8(rawIn);
  // Blank input gives an empty object with no error and wasRepaired false.
  if (base::isBlank(raw)) return r;

  const std::string trimmed = base::jsTrim(raw);
  // The depth check runs before any parse, so deep nesting is refused without recursing.
  if (maxNesting(trimmed) > kMaxNesting) {
    r.parseError = "Arguments are nested too deeply";
    return r;
  }

  auto accept = [&](Json args, bool repaired) {
    r.args = std::move(args);
    r.wasRepaired = repaired;
    // A complete object ends with its closing brace; anything else was closed by the repair.
    r.wasCut = repaired && !base::endsWith(trimmed, "}");
    // Only repaired results are checked. On refusal the object is emptied and only parseError is
    // set.
    if (repaired && isCommandTool(tool) && hasStringMember(r.args, "command") &&
        !commandWrittenAsIs(raw, r.args["command"].get<std::string>())) {
      r.args = Json::object();
      r.wasRepaired = false;
      r.wasCut = false;
      r.parseError = COMMAND_REPAIR_REFUSAL;
      return r;
    }
    // Entity decoding applies to every accepted object, including strictly parsed ones.
    decodeEntities(r.args);
    return r;
  };

  if (auto strict = parseObject(raw)) return accept(std::move(*strict), false);

  // File tools try the extractor before the generic repair. Its result is taken only with a
  // non-empty path plus content or find, or for any edit_file.
  if (isFileTool(tool)) {
    if (auto e = extractFileToolArguments(raw, tool);
        e && !e->value("path", std::string()).empty() &&
        (hasStringMember(*e, "content") || hasStringMember(*e, "find") || tool == "edit_file"))
      return accept(std::move(*e), true);
  }

  std::string error;
  // The error from this parse is the one that is logged and, if nothing else works, returned.
  if (auto repaired = parseObject(repairJsonText(raw), &error))
    return accept(std::move(*repaired), true);
  bool closed = false;
  if (auto balanced = firstBalancedValue(raw, closed)) {
    if (auto j = parseObject(*balanced)) return accept(std::move(*j), true);
  }

  base::logWarn("[JSON Repair] Failed to parse arguments for " + std::string(tool) + ": " + error);
  // This fallback takes any file-tool result, even one holding only a path.
  if (auto e = extractFileToolArguments(raw, tool); e && !e->empty()) {
    base::logWarn("[JSON Repair] Used fallback extractor for " + std::string(tool));
    return accept(std::move(*e), true);
  }
  if (tool == "exec") {
    if (auto e = extractExecArguments(raw)) {
      base::logWarn("[JSON Repair] Used exec fallback extractor");
      return accept(std::move(*e), true);
    }
  }
  // When the repaired parse left no message, "Invalid JSON" is used.
  r.parseError = error.empty() ? "Invalid JSON" : error;
  return r;
}

}  // namespace veltra::engine
