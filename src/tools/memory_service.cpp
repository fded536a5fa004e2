/*
 * Daily log entries are queued per date and written in batches, while memory notes are appended at
 * once. queueDailyLogEntry files an entry under today's date and restarts one shared debounce
 * timer. When that timer runs out, or flushPendingWrites is called, each pending date's entries
 * become Markdown and are appended to that date's note through updateWorkspaceFile.
 * writeToDailyLog queues and then flushes at once, so its entry is written before it returns.
 */
#include "tools/memory_service.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "tools/workspace_files.h"

namespace veltra::tools {

const std::vector<std::string> DAILY_LOG_TYPES = {"event", "decision", "learning", "note", "error"};
const std::vector<std::string> MEMORY_CATEGORIES = {"preference", "knowledge", "pattern",
                                                    "insight"};

std::string dailyLogEmoji(const std::string& type) {
  // Any type not listed falls back to a bullet.
  if (type == "event") return "📌";
  if (type == "decision") return "🎯";
  if (type == "learning") return "💡";
  if (type == "note") return "📝";
  if (type == "error") return "⚠️";
  return "•";
}

std::string memoryCategoryEmoji(const std::string& category) {
  if (category == "preference") return "🎯";
  if (category == "knowledge") return "📚";
  if (category == "pattern") return "🔄";
  if (category == "insight") return "💡";
  return "•";
}

namespace {
// Upper-cases only the first UTF-8 character, whose length comes from decodeUtf8Step, so a
// multibyte first letter is never split; "event" becomes "Event".
std::string capitalised(const std::string& s) {
  if (s.empty()) return s;
  auto first = base::decodeUtf8Step(s, 0);
  return base::jsToUpperCase(s.substr(0, first.length)) + s.substr(first.length);
}
}  // namespace

std::string formatDailyLogEntry(const DailyLogEntry& entry) {
  // A timestamp that does not parse is shown as the current time.
  std::int64_t at = base::parseIso(entry.timestamp).value_or(base::nowMs());
  std::string out = "## " + base::formatLocalTime12h(at) + " " + dailyLogEmoji(entry.type) + " " +
                    capitalised(entry.type) + "\n\n" + entry.content + "\n\n";
  // The metadata line appears only for a non-empty object; null, arrays and {} add nothing.
  if (entry.metadata.is_object() && !entry.metadata.empty())
    out += "*Metadata: " + base::jsonStringify(entry.metadata) + "*\n\n";
  return out;
}

std::string formatMemoryEntry(const std::string& title, const std::string& content,
                              const std::string& category, std::int64_t atMs) {
  return "\n### " + memoryCategoryEmoji(category) + " " + title + "\n\n" + content +
         "\n\n*Added: " + base::formatLocalDateTime(atMs) + "*\n\n---\n";
}

// ---------------------------------------------------------------------------------------------

MemorySyncService::MemorySyncService() = default;

MemorySyncService::~MemorySyncService() {
  // Aborting the timer makes the detached sleep throw, so the task that holds this pointer returns
  // instead of flushing.
  if (timer_) timer_->abort();
}

std::string MemorySyncService::queueDailyLogEntry(DailyLogEntry entry) {
  std::string date = workspace::getTodayDate();
  pending_[date].push_back(std::move(entry));
  // Debounce: each new entry cancels the previous timer and starts another, so the write happens
  // dailyLogFlushMs after the last queued entry.
  if (timer_) timer_->abort();
  timer_ = std::make_shared<base::AbortController>();
  base::detach(
      [](MemorySyncService* self,
         std::shared_ptr<base::AbortController> timer) -> base::Task<void> {
        try {
          co_await base::sleep(base::durations().dailyLogFlushMs, timer->signal());
        } catch (...) {
          co_return;  // restarted or flushed
        }
        // A newer timer has replaced this one, or a flush has reset it, so this wake-up must not
        // flush.
        if (self->timer_ != timer) co_return;
        co_await self->flushPendingWrites();
      }(this, timer_),
      "daily log flush");
  return date;
}

base::Task<bool> MemorySyncService::flushPendingWrites() {
  if (timer_) {
    timer_->abort();
    timer_.reset();
  }
  auto batch = std::move(pending_);
  // A moved-from map is valid but its contents are unspecified, so it is cleared to leave nothing
  // pending.
  pending_.clear();
  bool all = true;
  for (auto& [date, entries] : batch) {
    // A failure does not stop the later dates. The result is true only if every date succeeds, and
    // an empty queue gives true.
    bool ok = co_await createDailyLog(date, std::move(entries));
    all = all && ok;
  }
  co_return all;
}

base::Task<bool> MemorySyncService::createDailyLog(std::string date,
                                                   std::vector<DailyLogEntry> entries) {
  if (entries.empty()) co_return true;
  if (!workspace::isValidNoteDate(date)) {
    base::logError("[Memory] Failed to create daily log for " + date +
                   ": the date must have the form YYYY-MM-DD");
    co_return false;
  }
  std::string text;
  for (auto& e : entries) text += formatDailyLogEntry(e);
  // An existing note gets a blank line and then the new entries; a new note starts with the "#
  // Daily Log - {date}" heading.
  workspace::FileChange change = [date, text](const std::optional<std::string>& old) {
    if (old) return std::optional<std::string>(*old + "\n" + text);
    return std::optional<std::string>("# Daily Log - " + date + "\n\n" + text);
  };
  bool ok =
      co_await workspace::updateWorkspaceFile(workspace::dailyNotePath(date), std::move(change));
  if (!ok) base::logError("[Memory] Failed to create daily log for " + date + ":");
  co_return ok;
}

std::size_t MemorySyncService::pendingEntryCount() const {
  std::size_t n = 0;
  for (auto& [date, entries] : pending_) n += entries.size();
  return n;
}

MemorySyncService& getMemorySyncService() {
  static MemorySyncService* service = new MemorySyncService();  // lives until exit
  return *service;
}

base::Task<bool> writeToDailyLog(std::string text, std::string type, base::Json metadata,
                                 std::string* date) {
  DailyLogEntry entry;
  entry.timestamp = base::nowIso();
  entry.type = std::move(type);
  entry.content = std::move(text);
  entry.metadata = std::move(metadata);
  auto& service = getMemorySyncService();
  std::string filed = service.queueDailyLogEntry(std::move(entry));
  // The date is optional output, written only when a pointer is given.
  if (date) *date = filed;
  // The flush writes this entry together with any other queued entries, so the result covers them
  // all.
  co_return co_await service.flushPendingWrites();
}

base::Task<bool> appendToMemoryMd(std::string title, std::string content, std::string category) {
  co_return co_await workspace::appendToMemory(
      formatMemoryEntry(title, content, category, base::nowMs()));
}

}  // namespace veltra::tools
