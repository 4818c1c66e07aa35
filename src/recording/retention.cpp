// The hourly sweep that deletes audio files older than `audio.retentionDays`.
#include <algorithm>
#include <cctype>
#include <limits>

#include "core/log.h"
#include "db/db_state.h"
#include "recording/recording.h"

namespace quorlen::recording {

namespace {

constexpr const char* kRetentionTarget = "quorlen_desktop_lib::audio";

// Takes an optional sign followed by digits only: "+30" gives 30, while "", "-", " 30" and "3.5"
// give nothing.
std::optional<std::int64_t> parse_decimal(const std::string& s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        int d = s[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. For d = 8 the bound is
        // 922337203685477579, so a value of 922337203685477580 is refused instead of passing the
        // 64-bit maximum.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

// The number of days to keep, when the setting holds a usable one.
std::optional<std::int64_t> retention_days(lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    std::string text;
    {
        // The connection is held for this block only; parsing happens after its release.
        auto conn = db->conn.lock();
        if (!conn) return std::nullopt;
        auto stmt = (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, "audio.retentionDays");
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        text = stmt->get_text(0);
    }
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    std::optional<std::int64_t> days;
    if (value->is_number_integer() && !value->is_number_unsigned()) days = value->get<std::int64_t>();
    else if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 4294967295ULL)
        days = static_cast<std::int64_t>(value->get<std::uint64_t>());
    else if (value->is_string()) days = parse_decimal(value->get<std::string>());
    // Both 30 and "30" arrive here as 30. Zero, negative and oversized values count as no setting,
    // which makes the sweep delete nothing.
    if (!days || *days < 1 || *days > 4294967295LL) return std::nullopt;
    return days;
}

// The extension is compared in lower case, so "A.WAV" matches too; files with other extensions
// stay in the folder whatever their age.
bool audio_extension(const fs::path& path) {
    auto ext = path.extension().string();
    if (ext.empty() || path.filename().string() == ext) return false;  // ".webm" alone is a hidden name
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav" || ext == ".webm";
}

}  // namespace

// Makes one pass over the folder's top level without entering subfolders. The setting is read anew
// each time, so a change takes effect at the next sweep.
void run_retention_sweep(lib::AppHandle& app, std::chrono::system_clock::time_point now) {
    auto days = retention_days(app);
    if (!days) return;
    auto dir = recordings_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        log::warn(kRetentionTarget, "[Retention] Failed to read recordings dir {}: {}", dir.string(), ec.message());
        return;
    }
    auto limit = std::chrono::seconds(*days * 86400);
    // File times are on the file clock, so the system time is converted once and every entry is
    // measured against the same instant.
    auto file_now = std::chrono::file_clock::from_sys(now);
    int deleted = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        // Kept apart from the iterator's error code: an entry that cannot be examined is skipped
        // alone and the pass goes on.
        std::error_code sec;
        auto st = fs::status(entry.path(), sec);
        if (sec || !fs::is_regular_file(st)) continue;
        if (!audio_extension(entry.path())) continue;
        auto written = fs::last_write_time(entry.path(), sec);
        // A write time in the future gives no usable age, so the file is kept.
        if (sec || written > file_now) continue;
        // Age counts from the last write, and the limit itself still keeps the file: with 1 day, a
        // file exactly 86400 s old stays and one of 86401 s goes.
        if (file_now - written <= limit) continue;
        std::error_code rec;
        if (!fs::remove(entry.path(), rec) && rec)
            log::warn(kRetentionTarget, "[Retention] Failed to delete {}: {}", entry.path().string(), rec.message());
        else ++deleted;
    }
    if (deleted > 0) log::info(kRetentionTarget, "[Retention] Deleted {} audio file(s) older than {} day(s)", deleted, *days);
}

void start_retention_loop(lib::AppHandle& app, std::chrono::milliseconds period) {
    // The timer's first tick comes at once; the first sweep waits one period.
    auto first = std::make_shared<std::atomic<bool>>(true);
    lib::AppHandle handle = app;
    app.runtime().every(period, MissedTick::Burst, [handle, first]() mutable {
        // The exchange returns true once only. With the default period the tick at 0 h just clears
        // the flag, and sweeps follow at 1 h, 2 h and so on.
        if (first->exchange(false)) return;
        run_retention_sweep(handle);
    });
}

}  // namespace quorlen::recording
