#pragma once
// Time stamps in the two stored forms: RFC 3339 text written by the code
// ("2026-12-15T19:08:05.123+00:00") and SQLite's own datetime('now') text ("2026-12-15 19:08:05").
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

SysTime now();
std::int64_t unix_millis_now();
std::int64_t unix_seconds_now();

// UTC, "+00:00", fraction of 3, 6 or 9 digits (the fewest that are exact), none when zero.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();
std::string format_rfc3339_millis(std::int64_t unix_ms);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form of SQLite's datetime('now').
std::string format_sqlite_datetime(SysTime t);
std::string now_sqlite_datetime();

// Reads an RFC 3339 text with "Z" or a numeric offset.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// Reads RFC 3339, else "%Y-%m-%d %H:%M:%S" taken as UTC; gives Unix milliseconds, 0 when neither.
std::int64_t parse_sqlite_datetime(std::string_view text);

// "YYYYMMDDTHHMMSSZ"-like compact UTC stamp with a chosen strftime-style pattern.
std::string format_utc(SysTime t, const char* pattern);

std::int64_t to_unix_millis(SysTime t);
SysTime from_unix_millis(std::int64_t ms);

}  // namespace quorlen
