// The memory service: daily-log entries queued per UTC date and written in groups, and entries
// appended to MEMORY.md. The memory tools, the conversation logger and the heartbeat write through
// it. It lives at the tools level because the memory tools need it and tools never reach up into
// services; cached readers of the workspace learn of its writes through
// workspace::workspaceWriteGeneration().
//
// Core loop only. Nothing here throws for a failed write: the functions answer false and log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace veltra::tools {

struct DailyLogEntry {
  std::string timestamp;      // ISO-8601 UTC
  std::string type = "note";  // "event", "decision", "learning", "note" or "error"
  std::string content;
  base::Json metadata = nullptr;  // an object, or null
};

// The five daily-log types and the four memory categories, in their listed order.
extern const std::vector<std::string> DAILY_LOG_TYPES;
extern const std::vector<std::string> MEMORY_CATEGORIES;
// event 📌, decision 🎯, learning 💡, note 📝, error ⚠️, anything else •.
std::string dailyLogEmoji(const std::string& type);
// preference 🎯, knowledge 📚, pattern 🔄, insight 💡, anything else •.
std::string memoryCategoryEmoji(const std::string& category);

// One entry as written into the day's note: "## {09:15 AM} {emoji} {Type}", a blank line, the
// content, a blank line, and "*Metadata: {json}*" plus a blank line when the metadata has fields.
// The time is the entry's local time.
std::string formatDailyLogEntry(const DailyLogEntry& entry);
// The MEMORY.md entry: a line break, "### {emoji} {title}", a blank line, the content, a blank
// line, "*Added: {local date and time}*", a blank line, "---" and a line break.
std::string formatMemoryEntry(const std::string& title, const std::string& content,
                              const std::string& category, std::int64_t atMs);

class MemorySyncService {
 public:
  MemorySyncService();
  ~MemorySyncService();
  MemorySyncService(const MemorySyncService&) = delete;
  MemorySyncService& operator=(const MemorySyncService&) = delete;

  // Files the entry under today's UTC date and (re)starts the flush timer
  // (durations().dailyLogFlushMs). Returns that date.
  std::string queueDailyLogEntry(DailyLogEntry entry);
  // Stops the timer and writes every queued date (in date order). True when all succeeded; the
  // queue is emptied either way. Entries queued meanwhile wait for the next timer or flush.
  base::Task<bool> flushPendingWrites();
  // Appends `entries` to the note of `date` (creating it with "# Daily Log - {date}"). True for no
  // entries. False (logged) when the date is not YYYY-MM-DD or the write failed.
  base::Task<bool> createDailyLog(std::string date, std::vector<DailyLogEntry> entries);
  std::size_t pendingEntryCount() const;

 private:
  std::map<std::string, std::vector<DailyLogEntry>> pending_;
  std::shared_ptr<base::AbortController> timer_;
};

// The process's service, created on first use.
MemorySyncService& getMemorySyncService();

// Queues one entry (stamped now) and flushes at once. `date`, when given, receives the date it was
// filed under.
base::Task<bool> writeToDailyLog(std::string text, std::string type = "note",
                                 base::Json metadata = nullptr, std::string* date = nullptr);
// Appends a formatted entry to MEMORY.md.
base::Task<bool> appendToMemoryMd(std::string title, std::string content,
                                  std::string category = "knowledge");

}  // namespace veltra::tools
