/*
 * Provides the two agent tools that write memory: write_to_memory checks the category and appends
 * an entry to MEMORY.md through appendToMemoryMd, and create_daily_log checks the type, keeps
 * object metadata and goes through writeToDailyLog, which queues the entry and flushes at once.
 * All argument checks finish before any write, so a rejected call touches no file. A false from
 * the service becomes a "Check file permissions" error, and a thrown std::exception becomes an
 * error result. On success each tool echoes a shortened preview of the text. memoryTools()
 * packages both tools with their parameter schemas.
 */
#include "tools/memory_tools.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/text.h"
#include "tools/memory_service.h"

namespace veltra::tools {

namespace {

using base::Task;

// Builds the ", "-separated list shown in validation errors, e.g. {"a","b"} gives "a, b"; an empty
// list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The match is exact and case-sensitive, so "Knowledge" or " note" is rejected.
bool listed(const std::vector<std::string>& items, const std::string& v) {
  for (auto& i : items)
    if (i == v) return true;
  return false;
}

// The first `units` characters, with "..." when the text was longer.
std::string preview(const std::string& text, std::size_t units) {
  // Lengths count UTF-16 units, not bytes, so "é" and "€" each count as one; text of exactly
  // `units` is returned without "...".
  if (base::utf16Length(text) <= units) return text;
  return base::utf16Prefix(text, units) + "...";
}

// A missing or null key yields the fallback, a string is taken as is, and any other JSON value is
// stringified, so a numeric title 5 becomes "5".
std::string stringArg(const Json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return base::jsonStringify(*it);
}

Task<ToolResult> writeToMemoryTool(Json args, ToolExecutionContext) {
  const std::string name = "write_to_memory";
  try {
    std::string title = stringArg(args, "title");
    std::string content = stringArg(args, "content");
    // The fallback applies only when category is absent or null; an explicit "" is kept and then
    // fails the check below.
    std::string category = stringArg(args, "category", "knowledge");
    if (!listed(MEMORY_CATEGORIES, category))
      co_return createErrorResult(name, "Invalid category \"" + category +
                                            "\". Must be one of: " + joined(MEMORY_CATEGORIES));
    // This point is reached only after validation, which is why a bad category leaves the
    // workspace untouched.
    bool ok = co_await appendToMemoryMd(title, content, category);
    if (!ok)
      co_return createErrorResult(name, "Failed to write to MEMORY.md. Check file permissions.");
    co_return createSuccessResult(name, "✅ Wrote to MEMORY.md:\n**" + title + "** (" + category +
                                            ")\n\n" + preview(content, 100));
  } catch (const std::exception& e) {
    std::string m = e.what();
    // An exception with an empty message still yields a readable error.
    co_return createErrorResult(name, m.empty() ? "Unknown error writing to memory" : m);
  }
}

Task<ToolResult> createDailyLogTool(Json args, ToolExecutionContext) {
  const std::string name = "create_daily_log";
  try {
    std::string entry = stringArg(args, "entry");
    std::string type = stringArg(args, "type", "note");
    if (!listed(DAILY_LOG_TYPES, type))
      co_return createErrorResult(
          name, "Invalid type \"" + type + "\". Must be one of: " + joined(DAILY_LOG_TYPES));
    Json metadata = nullptr;
    // Only an object is kept; an array, string or number given as metadata is dropped and the
    // entry carries null.
    if (auto it = args.find("metadata"); it != args.end() && it->is_object()) metadata = *it;
    std::string date;
    // writeToDailyLog fills `date` with the UTC date the entry was filed under, which the echo
    // below reports.
    bool ok = co_await writeToDailyLog(entry, type, metadata, &date);
    if (!ok)
      co_return createErrorResult(name, "Failed to write to daily log. Check file permissions.");
    co_return createSuccessResult(name, dailyLogEmoji(type) + " Logged to today's daily log (" +
                                            date + "):\n\n" + preview(entry, 150));
  } catch (const std::exception& e) {
    std::string m = e.what();
    co_return createErrorResult(name, m.empty() ? "Unknown error writing to daily log" : m);
  }
}

}  // namespace

std::vector<AgentTool> memoryTools() {
  std::vector<AgentTool> out;

  AgentTool memory;
  memory.name = "write_to_memory";
  memory.description =
      "Write to MEMORY.md (long-term memory file). Use this to record important information that "
      "should persist across sessions: user preferences, learned patterns, insights, decisions. "
      "Choose appropriate category.";
  memory.category = ToolCategory::Productivity;
  // The "knowledge" default declared here matches the fallback that writeToMemoryTool applies, so
  // an omitted category means the same in both places.
  memory.parameters = {param("title", "string", "Short title of the memory entry."),
                       param("content", "string", "What to remember (Markdown)."),
                       param("category", "string",
                             "One of: preference, knowledge, pattern, insight. Default: knowledge.",
                             false, Json("knowledge"))};
  memory.execute = writeToMemoryTool;
  out.push_back(std::move(memory));

  AgentTool log;
  log.name = "create_daily_log";
  log.description =
      "Add an entry to today's daily log (workspace/memory/YYYY-MM-DD.md). Use for recording "
      "events, decisions, learnings, or notes from the current session. Entries are timestamped "
      "automatically.";
  log.category = ToolCategory::Productivity;
  log.parameters = {
      param("entry", "string", "The text of the entry (Markdown)."),
      param("type", "string", "One of: event, decision, learning, note, error. Default: note.",
            false, Json("note")),
      param("metadata", "object", "Optional extra fields stored with the entry.", false)};
  log.execute = createDailyLogTool;
  out.push_back(std::move(log));

  return out;
}

}  // namespace veltra::tools
