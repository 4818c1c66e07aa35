#pragma once
// Structured logging: every line carries a target ("quorlen::db", ...). The level filter comes
// from QUORLEN_LOG ("info,quorlen=debug" by default): a default level and per-target-prefix levels.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorlen::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Installs the process-wide logger. Returns false when it cannot be installed.
bool init(std::string_view filter_spec, bool colour);
// Reads QUORLEN_LOG and NO_COLOR and calls init.
bool init_from_env();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Trace)) write(target, Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// Test hook: the last lines written (kept in memory, bounded), so tests can check what was logged.
std::vector<std::string> recent_lines();
void clear_recent_lines();

}  // namespace quorlen::log
