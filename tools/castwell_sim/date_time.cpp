/*
 * Parses ISO 8601 date-time text into an Instant by hand, without the C library's time functions.
 * parse_instant reads the date, then an optional time and offset. It uses digits for fixed-width
 * fields, fraction for decimal seconds and days_from_civil to turn the date into a day count. Each
 * field is range-checked, and any leftover character makes the result nullopt.
 */
#include "date_time.hpp"

namespace castwell_sim {

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // Bounds are checked first, so callers may pass positions past the end. On failure, out is left
  // unchanged.
  if (pos + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March so the leap day falls at the end of the year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads ".digits" as microseconds; more than six digits are cut, none is an error.
bool fraction(std::string_view text, std::size_t& pos, std::int64_t& micros) {
  // A missing '.' is not an error. ".5" gives 500000, and ".1234567" gives 123456, with the extra
  // digit skipped.
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  const std::size_t start = pos;
  std::int64_t value = 0;
  int used = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (used < 6) {
      value = value * 10 + (text[pos] - '0');
      ++used;
    }
    ++pos;
  }
  if (pos == start) return false;
  for (; used < 6; ++used) value *= 10;
  micros = value;
  return true;
}

}  // namespace

std::optional<Instant> parse_instant(std::string_view text) {
  int year = 0, month = 0, day = 0;
  // digits checks the first four characters before the size test runs, and the size test guards
  // the reads at positions 4 and 7.
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::nullopt;
  std::int64_t seconds = days_from_civil(year, month, day) * 86400;
  std::int64_t micros = 0;
  std::size_t pos = 10;
  if (pos < text.size()) {
    // A time needs hh:mm. Seconds are optional, and a fraction may appear only after seconds.
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (!digits(text, pos + 1, 2, hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!digits(text, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (!fraction(text, pos, micros)) return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    seconds += hour * 3600 + minute * 60 + second;
    if (pos < text.size()) {
      if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
        pos += 1;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '+' ? 1 : -1;
        int off_h = 0, off_m = 0, off_s = 0;
        std::int64_t off_micros = 0;
        if (!digits(text, pos + 1, 2, off_h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, off_m))
          return std::nullopt;
        pos += 6;
        if (pos < text.size() && text[pos] == ':') {
          if (!digits(text, pos + 1, 2, off_s)) return std::nullopt;
          pos += 3;
          if (!fraction(text, pos, off_micros)) return std::nullopt;
        }
        if (off_h > 23 || off_m > 59 || off_s > 59) return std::nullopt;
        const std::int64_t offset = (off_h * 3600 + off_m * 60 + off_s) * 1000000LL + off_micros;
        // The offset is subtracted to reach UTC, so "10:00+02:00" gives 08:00Z. A 'Z' is accepted
        // only as the last character.
        micros -= sign * offset;
      } else {
        return std::nullopt;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  return seconds * 1000000LL + micros;
}

}  // namespace castwell_sim
