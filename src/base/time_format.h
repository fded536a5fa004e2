// Time stamps: stored times are ISO-8601 UTC with milliseconds and "Z". Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::base {

// "2026-12-16T07:29:04.123Z" (Date#toISOString); years outside 0..9999 as "+010000-...".
// "" when the time is outside the Date range (±8.64e15 ms), where JavaScript throws.
std::string toIsoString(std::int64_t epochMs);
// The current time (base::nowMs()) as ISO text.
std::string nowIso();
// Parses ISO-8601 date-times as Date.parse does for the forms we store and read
// ("YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.sss]]" with "Z" or "+HH:MM"); nullopt when invalid.
std::optional<std::int64_t> parseIso(std::string_view text);

// Shown times, in the machine's local time zone and fixed en-US forms:
// "09:15 AM" (two-digit hour and minute, 12-hour clock).
std::string formatLocalTime12h(std::int64_t epochMs);
// "12/16/2026, 9:15:04 PM" (numeric date, then the time with seconds).
std::string formatLocalDateTime(std::int64_t epochMs);

}  // namespace veltra::base
