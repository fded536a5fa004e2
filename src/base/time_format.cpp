/*
 * Converts between epoch milliseconds and ISO-8601 text with plain day arithmetic, and formats
 * local clock times through the C library. toIsoString and the UTC branch of parseIso share
 * daysFromCivil and civilFromDays, which count days in 400-year eras that begin in March. A parsed
 * date-time without an offset goes through mktime instead. Cursor reads left to right, so parseIso
 * accepts fields only in the fixed order it checks them.
 */
#include "base/time_format.h"

#include <cstdio>
#include <ctime>

namespace veltra::base {

// Declared in base/runtime.h; not included here so this file stays free of the async headers.
std::int64_t nowMs();

namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;
constexpr std::int64_t MAX_DATE_MS = 8'640'000'000'000'000;  // the Date range, both ways

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12; day may overflow the month).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March so that the leap day ends the year. 719468 makes the epoch day
  // zero: for y 1970, m 1, d 1, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The small divisions remove leap days from the day-of-era count, so dividing by 365 gives the
  // year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, 0..11. Values 10 and 11 are January and February, which the final
  // step moves into the next year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // Returns false without moving the cursor or writing out when fewer than n characters remain
    // or any of them is not a digit.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  bool isDigit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
};

}  // namespace

std::string toIsoString(std::int64_t epochMs) {
  if (epochMs > MAX_DATE_MS || epochMs < -MAX_DATE_MS) return "";
  // Division truncates toward zero, so a negative remainder is moved into the previous day: -1 ms
  // gives day -1 with 86399999 ms, read as 23:59:59.999.
  std::int64_t days = epochMs / MS_PER_DAY;
  std::int64_t rem = epochMs % MS_PER_DAY;
  if (rem < 0) {
    rem += MS_PER_DAY;
    --days;
  }
  std::int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  const int hh = static_cast<int>(rem / 3'600'000);
  const int mi = static_cast<int>(rem / 60'000 % 60);
  const int ss = static_cast<int>(rem / 1000 % 60);
  const int ms = static_cast<int>(rem % 1000);
  char buf[48];
  // Years 0..9999 use four digits. Others get a sign and six digits, so year 10000 reads
  // "+010000".
  if (y >= 0 && y <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(y), m, d, hh, mi, ss, ms);
  } else {
    std::snprintf(buf, sizeof buf, "%c%06lld-%02d-%02dT%02d:%02d:%02d.%03dZ", y < 0 ? '-' : '+',
                  static_cast<long long>(y < 0 ? -y : y), m, d, hh, mi, ss, ms);
  }
  return buf;
}

std::string nowIso() {
  return toIsoString(nowMs());
}

std::optional<std::int64_t> parseIso(std::string_view text) {
  Cursor c{text};
  std::int64_t year = 0;
  int v = 0;
  // A '+', or a '-' at the very start, selects the six-digit signed year. Otherwise exactly four
  // digits are needed.
  if (c.eat('+') || (c.i == 0 && !text.empty() && text[0] == '-' && c.eat('-'))) {
    bool negative = text[0] == '-';
    if (!c.digits(6, v)) return std::nullopt;
    if (negative && v == 0) return std::nullopt;  // "-000000" is not a year
    year = negative ? -v : v;
  } else {
    if (!c.digits(4, v)) return std::nullopt;
    year = v;
  }
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
  if (c.eat('-')) {
    if (!c.digits(2, month) || month < 1 || month > 12) return std::nullopt;
    if (c.eat('-')) {
      if (!c.digits(2, day) || day < 1 || day > 31) return std::nullopt;
    }
  }
  bool hasTime = false;
  bool hasOffset = false;
  std::int64_t offsetMinutes = 0;
  if (c.eat('T') || c.eat('t') || c.eat(' ')) {
    hasTime = true;
    if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute)) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, second)) return std::nullopt;
      if (c.eat('.')) {
        if (!c.isDigit()) return std::nullopt;
        // Digits are weighted 100, 10, 1 and then 0, so a fourth digit and beyond add nothing:
        // ".1239" gives 123.
        int place = 100;
        while (c.isDigit()) {
          millis += (c.s[c.i] - '0') * place;
          place /= 10;
          ++c.i;
        }
      }
    }
    if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
    // Hour 24 is kept only as end of day, 24:00:00.000.
    if (hour == 24 && (minute != 0 || second != 0 || millis != 0)) return std::nullopt;
    if (c.eat('Z') || c.eat('z')) {
      hasOffset = true;
    } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
      bool negative = c.s[c.i] == '-';
      ++c.i;
      int oh = 0, om = 0;
      if (!c.digits(2, oh)) return std::nullopt;
      c.eat(':');
      if (!c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
      hasOffset = true;
      offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
    }
  }
  if (!c.done()) return std::nullopt;

  std::int64_t ms;
  // Date-only text and any text with an offset are read as UTC. The offset is subtracted, so
  // "+01:00" gives an instant one hour before the same wall time in UTC.
  if (!hasTime || hasOffset) {
    ms = daysFromCivil(year, month, day) * MS_PER_DAY + hour * 3'600'000LL + minute * 60'000LL +
         second * 1000LL + millis - offsetMinutes * 60'000;
  } else {
    // A date-time without an offset is local time.
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // -1 is both mktime's error value and a real instant. It is accepted when mktime has
    // normalized the fields into December 1969.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11)) {
      return std::nullopt;
    }
    ms = static_cast<std::int64_t>(t) * 1000 + millis;
  }
  if (ms > MAX_DATE_MS || ms < -MAX_DATE_MS) return std::nullopt;
  return ms;
}

namespace {
std::tm localParts(std::int64_t epochMs) {
  // Rounds toward negative infinity before the epoch, so -1 ms maps to second -1, not 0.
  std::time_t t = static_cast<std::time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
int hour12(const std::tm& tm) {
  // Hour 0 shows as 12 and hours 13..23 as 1..11. The AM/PM choice uses the 24-hour value.
  int h = tm.tm_hour % 12;
  return h == 0 ? 12 : h;
}
}  // namespace

std::string formatLocalTime12h(std::int64_t epochMs) {
  auto tm = localParts(epochMs);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d %s", hour12(tm), tm.tm_min,
                tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string formatLocalDateTime(std::int64_t epochMs) {
  auto tm = localParts(epochMs);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d/%d/%d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, hour12(tm), tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace veltra::base
