#include "tools/file_edit.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace veltra::tools {

namespace {

std::string pct(double v) {
  return base::formatNumber(base::mathRound(v * 100));
}

std::size_t countLines(std::string_view s) {
  return splitLines(s).size();
}

std::int64_t lineNumberAt(std::string_view s, std::size_t index) {
  return 1 + std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(index), '\n');
}

// Normalised text with, per normalised byte, the original span that produced it.
struct Normalised {
  std::string text;
  std::vector<std::size_t> srcStart, srcEnd;
};

Normalised normalise(std::string_view s) {
  Normalised n;
  auto put = [&](char c, std::size_t a, std::size_t b) {
    n.text += c;
    n.srcStart.push_back(a);
    n.srcEnd.push_back(b);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      std::size_t end = i + 1 < s.size() && s[i + 1] == '\n' ? i + 2 : i + 1;
      put('\n', i, end);
      i = end - 1;
    } else if (s[i] == '\t') {
      put(' ', i, i + 1);
      put(' ', i, i + 1);
    } else {
      put(s[i], i, i + 1);
    }
  }
  return n;
}

std::string normaliseLine(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\r') continue;
    if (c == '\t')
      out += "  ";
    else
      out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// Lines of `s` split at "\n" with their byte offsets (a "\r" before the "\n" stays in the line).
struct LineSpan {
  std::size_t start, end;  // end excludes the "\n"
};
std::vector<LineSpan> lineSpans(std::string_view s) {
  std::vector<LineSpan> spans;
  std::size_t pos = 0;
  for (;;) {
    auto nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      spans.push_back({pos, s.size()});
      break;
    }
    spans.push_back({pos, nl});
    pos = nl + 1;
  }
  return spans;
}

std::pair<std::string, std::size_t> leadingIndent(std::string_view s) {
  std::size_t i = 0, width = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    width += s[i] == '\t' ? 2 : 1;
    ++i;
  }
  return {std::string(s.substr(0, i)), width};
}

std::size_t countOccurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0, pos = 0;
  while ((pos = hay.find(needle, pos)) != std::string_view::npos) {
    ++n;
    pos += needle.size();
  }
  return n;
}

std::string contextPreview(const std::string& text, std::int64_t line, std::int64_t count) {
  auto lines = splitLines(text);
  auto total = static_cast<std::int64_t>(lines.size());
  std::int64_t first = std::max<std::int64_t>(1, line - 3);
  std::int64_t last = std::min<std::int64_t>(total, line - 1 + count + 3);
  std::size_t width = std::to_string(last).size();
  std::string out;
  if (first > 1) out += "  ..." + std::to_string(first - 1) + " lines above...\n";
  for (std::int64_t n = first; n <= last; ++n) {
    bool marked = n >= line && n < line + count;
    std::string num = std::to_string(n);
    std::string body = lines[static_cast<std::size_t>(n - 1)];
    if (base::utf16Length(body) > 120) body = base::utf16Prefix(body, 120) + "…";
    out += (marked ? ">" : " ") + std::string(width - std::min(width, num.size()), ' ') + num +
           "│ " + body;
    if (n < last) out += "\n";
  }
  if (last < total) out += "\n  ..." + std::to_string(total - last) + " lines below...";
  return out;
}

FileOpResult editFailure(const std::string& code, std::string message, const std::string& path,
                  std::optional<std::string> suggestion = std::nullopt) {
  return FileOpResult::fail(code, std::move(message), path, std::move(suggestion));
}

std::string notFoundTips(const std::string& content, const std::string& find) {
  std::string tips =
      "Tips:\n• Use read_file first to see the actual content\n• Try line-based editing with "
      "startLine/endLine parameters\n• Check for whitespace/indentation differences\n• Enable "
      "fuzzyMatch: true for approximate matching";
  std::vector<std::string> words;
  std::string lowerFind = base::jsToLowerCase(find);
  std::size_t pos = 0;
  while (pos < lowerFind.size()) {
    auto ws = lowerFind.find_first_of(" \t\r\n", pos);
    std::string w = lowerFind.substr(pos, ws == std::string::npos ? std::string::npos : ws - pos);
    if (base::utf16Length(w) > 2) words.push_back(w);
    if (ws == std::string::npos) break;
    pos = ws + 1;
  }
  if (words.empty()) return tips;
  auto lines = splitLines(content);
  double best = 0;
  std::size_t bestLine = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = base::jsToLowerCase(lines[i]);
    std::size_t hits = 0;
    for (auto& w : words) hits += base::contains(l, w) ? 1 : 0;
    double share = static_cast<double>(hits) / static_cast<double>(words.size());
    if (share > best) {
      best = share;
      bestLine = i;
    }
  }
  if (best <= 0.3) return tips;
  std::size_t from = bestLine >= 3 ? bestLine - 3 : 0;
  std::size_t to = std::min(lines.size(), bestLine + 4);
  tips += "\n\nPossible match around line " + std::to_string(from + 1) + ":";
  for (std::size_t i = from; i < to; ++i) tips += "\n" + std::to_string(i + 1) + ": " + lines[i];
  return tips;
}

struct Span {
  std::size_t index, length;
  std::string replacement;
};

std::string applySpans(const std::string& content, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.index > b.index; });
  std::string out = content;
  for (auto& s : spans) out.replace(s.index, s.length, s.replacement);
  return out;
}

}  // namespace

double similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1;
  if (a.empty() || b.empty()) return 0;
  std::u16string x = base::toUtf16(a), y = base::toUtf16(b);
  if (x.size() < y.size()) std::swap(x, y);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return 1.0 - static_cast<double>(row[y.size()]) / static_cast<double>(x.size());
}

FuzzyMatch fuzzyFind(std::string_view content, std::string_view find, double threshold) {
  FuzzyMatch m;
  if (find.empty()) return m;
  auto spans = lineSpans(content);
  double eff = threshold;
  if (spans.size() > 300)
    eff = std::max(eff, 0.92);
  else if (spans.size() > 150)
    eff = std::max(eff, 0.88);

  if (auto at = content.find(find); at != std::string_view::npos) {
    m = {true, std::string(find), at, lineNumberAt(content, at), 1.0, "exact"};
    return m;
  }
  auto nc = normalise(content);
  auto nf = normalise(find);
  if (auto at = nc.text.find(nf.text); !nf.text.empty() && at != std::string::npos) {
    std::size_t start = nc.srcStart[at], end = nc.srcEnd[at + nf.text.size() - 1];
    m = {true,  std::string(content.substr(start, end - start)),
         start, lineNumberAt(content, start),
         0.95,  "normalized"};
    return m;
  }
  auto findSpans = lineSpans(find);
  std::vector<std::string> findLines;
  for (auto& s : findSpans)
    findLines.push_back(normaliseLine(find.substr(s.start, s.end - s.start)));
  std::vector<std::string> lines;
  for (auto& s : spans) lines.push_back(normaliseLine(content.substr(s.start, s.end - s.start)));
  std::string firstFind = base::jsTrim(findLines[0]);
  double minFirst = std::max(eff - 0.15, 0.5);
  double best = -1;
  std::size_t bestStart = 0;
  std::size_t k = findLines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (similarity(base::jsTrim(lines[i]), firstFind) < minFirst) continue;
    double sum = 0;
    for (std::size_t j = 0; j < k; ++j)
      sum += similarity(i + j < lines.size() ? lines[i + j] : std::string(), findLines[j]);
    double score = sum / static_cast<double>(k);
    if (score > best) {
      best = score;
      bestStart = i;
    }
    if (score >= 0.99) break;
  }
  if (best >= eff) {
    std::size_t lastLine = std::min(bestStart + k, spans.size()) - 1;
    std::size_t start = spans[bestStart].start;
    std::size_t end = spans[lastLine].end;
    if (end > start && content[end - 1] == '\r') --end;
    m = {true,  std::string(content.substr(start, end - start)),
         start, static_cast<std::int64_t>(bestStart + 1),
         best,  "line_fuzzy"};
  }
  return m;
}

std::string reindentReplacement(const std::string& matched, const std::string& find,
                                const std::string& replacement) {
  if (matched.empty() || find.empty() || replacement.empty()) return replacement;
  auto [mIndent, mw] = leadingIndent(matched);
  auto [fIndent, fw] = leadingIndent(find);
  if (mw == fw) return replacement;
  auto d = static_cast<std::int64_t>(mw) - static_cast<std::int64_t>(fw);
  bool tabs = mIndent.find('\t') != std::string::npos;
  auto indentOf = [&](std::int64_t width) {
    return tabs ? std::string(static_cast<std::size_t>((width + 1) / 2), '\t')
                : std::string(static_cast<std::size_t>(width), ' ');
  };
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    auto nl = replacement.find('\n', pos);
    std::string line =
        replacement.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!first) out += '\n';
    first = false;
    if (base::isBlank(line)) {
      out += line;
    } else if (d > 0) {
      out += indentOf(d) + line;
    } else {
      auto [own, w] = leadingIndent(line);
      std::int64_t nw = std::max<std::int64_t>(0, static_cast<std::int64_t>(w) + d);
      out += indentOf(nw) + line.substr(own.size());
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

FileOpResult editFile(const EditRequest& req) {
  const std::string& path = req.path;
  std::string p = expandHome(path);
  TextFile old = readTextFile(p);
  if (old.status == TextReadStatus::NotFound)
    return editFailure("FILE_NOT_FOUND", "File not found: " + path, path,
                "Use create_file or write_file to create new files.");
  if (old.status != TextReadStatus::Ok)
    return editFailure("FILE_READ_ERROR", textReadProblem(old, path), path,
                "The file was NOT modified. edit_file works on UTF-8 text files only.");
  const std::string& content = old.text;
  auto oldLines = static_cast<std::int64_t>(countLines(content));

  base::Json result = base::Json::object();
  std::string mode;
  std::string newContent;
  std::optional<std::int64_t> previewLine, previewCount;

  if (!req.edits.empty()) {
    mode = "multi_edit";
    std::vector<std::string> problems;
    std::vector<Span> spans;
    std::vector<std::size_t> spanEdit;  // the edit number of each accepted span
    for (std::size_t i = 0; i < req.edits.size(); ++i) {
      const auto& [find, replace] = req.edits[i];
      std::string n = std::to_string(i + 1);
      if (find.empty()) {
        problems.push_back("Edit " + n + ": Missing or empty 'find' field");
        continue;
      }
      auto m = fuzzyFind(content, find, req.similarityThreshold);
      if (!m.found) {
        std::string shown = base::utf16Prefix(find, 80);
        if (base::utf16Length(find) > 80) shown += "...";
        problems.push_back("Edit " + n + ": Could not find \"" + shown + "\"");
        continue;
      }
      std::size_t a = m.index, b = m.index + m.matchedText.size();
      bool overlap = false;
      for (std::size_t s = 0; s < spans.size(); ++s) {
        if (a < spans[s].index + spans[s].length && spans[s].index < b) {
          problems.push_back("Edit " + n + ": Overlaps with edit " + std::to_string(spanEdit[s]) +
                             " — edits must target distinct regions");
          overlap = true;
          break;
        }
      }
      if (overlap) continue;
      std::string repl =
          m.matchType == "exact" ? replace : reindentReplacement(m.matchedText, find, replace);
      spans.push_back({m.index, m.matchedText.size(), repl});
      spanEdit.push_back(i + 1);
    }
    if (!problems.empty()) {
      std::string msg =
          "Multi-edit failed (0/" + std::to_string(req.edits.size()) + " applied, rolled back):";
      for (auto& pr : problems) msg += "\n  ✗ " + pr;
      return editFailure("TEXT_NOT_FOUND", msg, path,
                  "The file was NOT modified (all changes rolled back).\nFix: Use read_file to see "
                  "the CURRENT content, then copy the exact text for each \"find\" field.\nOnly "
                  "re-send the corrected edits — do not re-send edits that were already matching.");
    }
    newContent = applySpans(content, spans);
    result["multiEditResults"] = base::Json{{"appliedCount", spans.size()},
                                            {"totalEdits", req.edits.size()},
                                            {"errors", base::Json::array()}};
  } else if (req.startLine && req.endLine) {
    mode = "line_based";
    std::int64_t start = *req.startLine, end = *req.endLine;
    auto spans = lineSpans(content);
    // A final line break does not start another line.
    std::int64_t total = oldLines;
    if (start < 1 || end < start || start > total)
      return editFailure("INVALID_LINE_RANGE",
                  "Invalid line range: " + std::to_string(start) + "-" + std::to_string(end), path,
                  "File has " + std::to_string(total) + " lines. Lines are 1-indexed.");
    std::int64_t last = std::min(end, total);
    std::string eol = old.crlf ? "\r\n" : "\n";
    std::size_t from = spans[static_cast<std::size_t>(start - 1)].start;
    std::size_t to = spans[static_cast<std::size_t>(last - 1)].end;
    if (to > from && content[to - 1] == '\r') --to;
    auto replLines = splitLines(*req.replace);
    std::string block;
    for (std::size_t i = 0; i < replLines.size(); ++i) block += (i ? eol : "") + replLines[i];
    newContent = content.substr(0, from) + block + content.substr(to);
    result["linesReplaced"] = base::Json{{"start", start}, {"end", end}};
    previewLine = start;
    previewCount = static_cast<std::int64_t>(replLines.size());
  } else {
    mode = "find_replace";
    if (!req.find || req.find->empty())
      return editFailure("INVALID_PARAMS", "Invalid parameters for edit_file", path,
                  "Provide one of: find + replace, startLine + endLine + replace, or edits: "
                  "[{find, replace}].");
    const std::string& find = *req.find;
    const std::string& replace = req.replace.value_or("");
    auto m = fuzzyFind(content, find, req.similarityThreshold);
    if (!m.found)
      return editFailure("TEXT_NOT_FOUND",
                  "Text not found in file (" + std::to_string(oldLines) + " lines)", path,
                  notFoundTips(content, find));
    auto findLineCount = static_cast<double>(countLines(find));
    if (m.matchType == "line_fuzzy" && findLineCount >= 8) {
      double required = findLineCount >= 20 ? 0.985 : findLineCount >= 12 ? 0.98 : 0.97;
      if (m.similarity < required)
        return editFailure("TEXT_NOT_FOUND",
                    "Low-confidence line_fuzzy match (" + pct(m.similarity) + "%) for a " +
                        base::formatNumber(findLineCount) + "-line find block at line " +
                        std::to_string(m.lineNumber) + ". Required confidence for long edits is " +
                        pct(required) + "% to avoid wrong-section replacements.",
                    path,
                    "The file was NOT modified.\nFix: Use read_file to copy the exact current "
                    "block (including surrounding anchor lines) for the \"find\" text.\nFor "
                    "multiple changes, use edits:[] in ONE edit_file call.");
    }
    if (m.matchType != "exact") {
      auto matchedLines = static_cast<double>(countLines(m.matchedText));
      if (matchedLines > 2 * findLineCount || matchedLines < findLineCount / 2)
        return editFailure("TEXT_NOT_FOUND",
                    "Fuzzy match found text at line " + std::to_string(m.lineNumber) +
                        " but it's " + base::formatNumber(matchedLines) +
                        " lines long while your find text is " + base::formatNumber(findLineCount) +
                        " lines (" + pct(matchedLines / findLineCount) +
                        "% ratio). This is almost certainly a wrong match that would corrupt the "
                        "file.",
                    path,
                    "The file was NOT modified.\nFix: Use read_file to get the CURRENT content, "
                    "then copy the exact text for the \"find\" field.\nOr use the edits:[] array "
                    "to batch multiple changes in ONE call.");
    }
    std::size_t occurrences = countOccurrences(content, m.matchedText);
    std::string repl =
        m.matchType == "exact" ? replace : reindentReplacement(m.matchedText, find, replace);
    std::size_t replacements = 1;
    if (req.replaceAll && occurrences > 1) {
      std::vector<Span> spans;
      if (m.matchType == "exact") {
        std::size_t pos = 0;
        while ((pos = content.find(m.matchedText, pos)) != std::string::npos) {
          spans.push_back({pos, m.matchedText.size(), repl});
          pos += m.matchedText.size();
        }
      } else {
        std::size_t offset = 0;
        while (offset < content.size()) {
          auto next =
              fuzzyFind(std::string_view(content).substr(offset), find, req.similarityThreshold);
          if (!next.found) break;
          spans.push_back({offset + next.index, next.matchedText.size(),
                           next.matchType == "exact"
                               ? replace
                               : reindentReplacement(next.matchedText, find, replace)});
          offset += next.index + std::max<std::size_t>(next.matchedText.size(), 1);
        }
      }
      replacements = spans.size();
      newContent = applySpans(content, spans);
    } else {
      newContent =
          content.substr(0, m.index) + repl + content.substr(m.index + m.matchedText.size());
    }
    result["replacements"] = replacements;
    result["totalOccurrences"] = occurrences;
    result["matchInfo"] = base::Json{
        {"similarity", m.similarity}, {"matchType", m.matchType}, {"lineNumber", m.lineNumber}};
    previewLine = m.lineNumber;
    previewCount = static_cast<std::int64_t>(countLines(repl));
  }

  auto newLines = static_cast<std::int64_t>(countLines(newContent));
  if (mode != "multi_edit" && oldLines > 20 && oldLines - newLines > 15 &&
      static_cast<double>(oldLines - newLines) / static_cast<double>(oldLines) > 0.3) {
    std::int64_t removed = oldLines - newLines;
    return editFailure("DESTRUCTIVE_EDIT",
                "Edit would DELETE " + std::to_string(removed) + " of " + std::to_string(oldLines) +
                    " lines (" + pct(static_cast<double>(removed) / static_cast<double>(oldLines)) +
                    "% of file) — this is almost certainly a wrong match. The file was NOT "
                    "modified.",
                path,
                "This usually happens when editing a file without reading it first (stale "
                "content). Fix: 1) read_file to see the CURRENT content. 2) Copy the exact text "
                "for the \"find\" field. 3) Use the edits:[] array to batch multiple changes in "
                "ONE call.");
  }

  std::optional<std::string> backup;
  if (newContent != content) {
    backup = createBackup(p);
    try {
      withFileRetry([&] { writeTextKeeping(p, newContent, &old); });
    } catch (const std::exception& e) {
      discardBackup(backup);
      return editFailure("FILE_WRITE_ERROR", "Failed to write edited file: " + path, path,
                  "Check that the file is not open in another application and you have write "
                  "permissions.");
    }
    if (backup) pruneBackups(p);
  }
  readCacheDrop(p);

  base::Json out = base::Json::object();
  out["path"] = path;
  out["editMode"] = mode;
  out["backupPath"] = backup ? base::Json(*backup) : base::Json(nullptr);
  out["changeAnalysis"] = createChangeAnalysis(content, newContent);
  if (req.explanation) out["explanation"] = *req.explanation;
  for (const char* key :
       {"replacements", "totalOccurrences", "linesReplaced", "matchInfo", "multiEditResults"})
    if (result.contains(key)) out[key] = result[key];
  if (previewLine) {
    try {
      out["contextPreview"] = contextPreview(newContent, *previewLine, *previewCount);
    } catch (...) {
    }
  }
  out["newFileLines"] = newLines;
  return FileOpResult::ok(std::move(out));
}

}  // namespace veltra::tools
