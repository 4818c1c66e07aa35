/*
 * Filters log events by target and level, prints them through spdlog and keeps the latest lines in
 * memory. init parses the filter text and installs filter and logger together; enabled answers
 * from that filter, and write formats, stores and prints. write does not consult the filter
 * itself, so callers ask enabled first if they want filtering. One mutex guards the filter, the
 * logger pointer and the stored lines. Before a successful init, write still stores lines but
 * prints nothing.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::log {
namespace {

struct Filter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> targets;  // prefix -> level
};

std::mutex g_mutex;
Filter g_filter{Level::Info, {{"quorlen", Level::Debug}}};
std::shared_ptr<spdlog::logger> g_logger;
std::deque<std::string> g_recent;
constexpr std::string_view kDefaultFilter = "info,quorlen=debug";

std::optional<Level> parse_level(std::string_view s) {
    if (s == "trace") return Level::Trace;
    if (s == "debug") return Level::Debug;
    if (s == "info") return Level::Info;
    if (s == "warn") return Level::Warn;
    if (s == "error") return Level::Error;
    if (s == "off") return Level::Off;
    return std::nullopt;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        default: return spdlog::level::off;
    }
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        default: return "OFF";
    }
}

// Parses "level" and "target=level" directives separated by commas; nothing when any of them
// does not parse.
std::optional<Filter> parse_filter(std::string_view spec) {
    Filter f;
    f.targets.clear();
    size_t start = 0;
    // With <=, an empty text or a trailing comma yields one last empty item, which is skipped.
    // "info,quorlen=debug" gives default Info, then start 5 and the target quorlen at Debug.
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        std::string_view item = spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto l = parse_level(item);
                if (!l) return std::nullopt;
                f.default_level = *l;
            } else {
                auto l = parse_level(item.substr(eq + 1));
                // Refuses an empty target such as "=debug". In "a=b=debug" the level text is
                // "b=debug", which fails to parse as well.
                if (!l || eq == 0) return std::nullopt;
                f.targets.emplace_back(std::string(item.substr(0, eq)), *l);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return f;
}

// One event is one line: control characters from outside text (a provider's payload, a file
// name) are written escaped, so they cannot start lines that look like events of their own.
std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char ch : message) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would be escaped as if below 0x20.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 && c != '\t') out += fmt::format("\\x{:02x}", c);
        else if (c == 0x7F) out += "\\x7f";
        else out.push_back(ch);
    }
    return out;
}

}  // namespace

bool init(std::string_view spec, bool colour) {
    auto parsed = parse_filter(spec);
    if (!parsed) parsed = parse_filter(kDefaultFilter);
    Filter f = std::move(*parsed);
    try {
        // spdlog registers the logger by name and throws if "quorlen" already exists. A second
        // init therefore returns false and leaves the current filter and logger in place.
        std::shared_ptr<spdlog::logger> logger =
            colour ? spdlog::stdout_color_mt("quorlen") : spdlog::stdout_logger_mt("quorlen");
        // Lets everything through spdlog's own level check, so that the filter here alone decides.
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_filter = std::move(f);
        g_logger = std::move(logger);
        return true;
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
}

bool init_from_env() {
    const char* spec = std::getenv("QUORLEN_LOG");
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, as does an empty QUORLEN_LOG below.
    bool colour = !(no_colour && *no_colour);
    return init(spec && *spec ? spec : kDefaultFilter, colour);
}

bool enabled(std::string_view target, Level level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Level threshold = g_filter.default_level;
    size_t best = 0;
    for (const auto& [prefix, l] : g_filter.targets) {
        // The longest matching prefix wins, and >= lets a later directive override an earlier one
        // for the same prefix. With "info,quorlen=debug", a Debug event from "quorlen::x" passes,
        // while one from "net" meets Info and does not. Prefixes are plain text, so "quorlenx"
        // matches too.
        if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
            best = prefix.size();
            threshold = l;
        }
    }
    // Relies on Level values rising from Trace to Off: a threshold of Off then stops the other
    // levels, and the second test stops Off itself.
    return level >= threshold && level != Level::Off;
}

void write(std::string_view target, Level level, std::string_view message) {
    std::string line = fmt::format("{:>5} {}: {}", level_name(level), target, escape_controls(message));
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_recent.push_back(line);
        // Drops the oldest line once a 501st is added, which bounds the memory used.
        if (g_recent.size() > 500) g_recent.pop_front();
        // The copied pointer keeps the logger alive and lets the printing happen after the lock is
        // released, so slow output does not hold up other threads.
        logger = g_logger;
    }
    // The line is passed as a finished text, not as a format string, so braces in a message print
    // as they are.
    if (logger) logger->log(to_spd(level), line);
}

// Returns a copy, oldest line first, that later writes do not change.
std::vector<std::string> recent_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_recent.begin(), g_recent.end()};
}

void clear_recent_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recent.clear();
}

}  // namespace quorlen::log
