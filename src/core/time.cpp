/*
 * Converts between nanosecond system time, Unix counts and text. The formatters build on a time
 * floored to whole seconds, and RFC 3339 output adds the fraction by hand. Both parsers share one
 * fixed-position reader for the date and time; the RFC 3339 one then reads fraction and offset,
 * while the SQLite one tries that first and falls back to the plain form. Nothing here keeps
 * state.
 */
#include "core/time.h"

#include <date/date.h>

#include <cstdio>
#include <sstream>

namespace quorlen {

SysTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::int64_t to_unix_millis(SysTime t) {
    // The cast truncates toward zero, so 1.9 ms after the epoch gives 1 and 1.9 ms before it gives
    // -1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime from_unix_millis(std::int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

std::int64_t unix_millis_now() { return to_unix_millis(now()); }

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::string format_utc(SysTime t, const char* pattern) {
    // Whole seconds are needed here because date::format prints %S with decimals when the time
    // point is finer than a second.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return date::format(pattern, secs);
}

std::string format_rfc3339(SysTime t) {
    // Floor, unlike a cast, rounds down before 1970 too, so the remainder stays within 0 to
    // 999999999 and never prints a minus sign.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = (t - secs).count();
    std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
    if (nanos != 0) {
        char buf[32];
        // The widest unit that divides evenly wins: 120000000 ns prints as ".120", 120500000 as
        // ".120500". The zero padding keeps each digit's place value.
        if (nanos % 1000000 == 0)
            std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        out += buf;
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

std::string format_rfc3339_millis(std::int64_t unix_ms) { return format_rfc3339(from_unix_millis(unix_ms)); }

std::string format_sqlite_datetime(SysTime t) { return format_utc(t, "%Y-%m-%d %H:%M:%S"); }

std::string now_sqlite_datetime() { return format_sqlite_datetime(now()); }

namespace {

// Reads exactly n ASCII digits at pos, without sign or blanks; on failure `out` is left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Reads "YYYY-MM-DD?HH:MM:SS" where ? is the given separator set; returns the position after it.
std::optional<SysTime> read_date_time(std::string_view s, bool allow_space, bool allow_t, size_t& pos) {
    int y, mo, d, h, mi, se;
    // The length test comes before the first direct index, so every fixed position up to 18 exists
    // for the checks below.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    char sep = s[10];
    if (!((allow_t && (sep == 'T' || sep == 't')) || (allow_space && sep == ' '))) return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
    // ok() refuses days the month lacks, such as 30 February. Second 60 is accepted for leap
    // seconds and lands on the next minute's start through the addition below.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    pos = 19;
    return SysTime(date::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(se);
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
    size_t pos = 0;
    auto base = read_date_time(s, false, true, pos);
    if (!base) return std::nullopt;
    SysTime t = *base;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        std::int64_t nanos = 0;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but dropped, so a longer fraction is cut, not
            // rounded.
            if (count < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++count;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight more
        // steps make 500000000.
        for (; count < 9; ++count) nanos *= 10;
        t += std::chrono::nanoseconds(nanos);
    }
    // A zone is required: text that ends after the seconds or fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        return pos + 1 == s.size() ? std::optional<SysTime>(t) : std::nullopt;
    }
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    int sign = s[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        pos + 6 != s.size())
        return std::nullopt;
    // Local time minus its offset is UTC: 10:00 with "+02:00" becomes 08:00, and with "-02:00"
    // becomes 12:00.
    return t - sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
}

std::int64_t parse_sqlite_datetime(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return to_unix_millis(*t);
    size_t pos = 0;
    // Exactly 19 characters means nothing may follow the seconds, since the reader itself does not
    // look past them.
    if (text.size() == 19) {
        if (auto t = read_date_time(text, true, false, pos)) return to_unix_millis(*t);
    }
    return 0;
}

}  // namespace quorlen
