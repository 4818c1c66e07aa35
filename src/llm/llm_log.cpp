/*
 * Keeps two separate records of model activity: a short ring of lines in memory and a debug file
 * on disk. append_llm_log feeds the ring and the diagnostic log, and log_lines copies the ring out
 * under its lock. write_llm_debug_log and open_debug_log share one path, and each creates the
 * folder and file when needed, so neither has to run first.
 */
#include "llm/llm_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/time.h"
#include "lib/app.h"
#include "platform/paths.h"

namespace quorlen::llm {

std::vector<std::string> LlmState::log_lines() {
    auto ring = log.lock();
    if (!ring) return {};
    return {(*ring)->begin(), (*ring)->end()};
}

void append_llm_log(LlmState& state, std::string_view message, log::Level level) {
    // A clock set before 1970 would give a negative stamp; it is written as 0.
    std::int64_t ms = std::max<std::int64_t>(unix_millis_now(), 0);
    std::string line = "[" + std::to_string(ms) + "] " + std::string(message);
    if (log::enabled(kLlmLogTarget, level)) log::write(kLlmLogTarget, level, "[LLM] " + std::string(message));
    auto ring = state.log.lock();
    if (!ring) return;  // a poisoned ring drops the line
    // Dropping the oldest line before adding the new one keeps the ring at 50 lines or fewer.
    if ((*ring)->size() >= LlmState::kRingSize) (*ring)->pop_front();
    (*ring)->push_back(std::move(line));
}

std::filesystem::path llm_debug_log_path() { return platform::user_data_dir() / "logs" / "llm-debug.log"; }

void write_llm_debug_log(std::string_view label, std::string_view content) {
    constexpr std::uintmax_t kMaxBytes = 5 * 1024 * 1024;
    auto path = llm_debug_log_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto size = std::filesystem::file_size(path, ec);
    // For a missing file file_size sets ec, and there is nothing to remove. The size is checked
    // before writing, so a file of exactly 5242880 bytes still grows by one more block.
    if (!ec && size > kMaxBytes) std::filesystem::remove(path, ec);

    // The log may hold note text: readable by the user only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block = "\n===== [" + now_rfc3339() + "] " + std::string(label) + " =====\n" + std::string(content) + "\n";
    std::size_t done = 0;
    while (done < block.size()) {
        auto n = ::write(fd, block.data() + done, block.size() - done);
        // write may take only part of the block, so the loop goes on from done. An error ends it
        // quietly and the rest of the block is lost.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

Result<std::string> open_debug_log(const lib::AppHandle& app) {
    auto path = llm_debug_log_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // canonical below fails for a path that does not exist, so an empty file is created first,
    // with the same user-only mode as above.
    if (!std::filesystem::exists(path, ec)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(ec.message());
    // The file manager opens the folder; selecting one file is not something every Linux
    // file manager can be asked for.
    QCHECK(app.host().open_url(canonical.parent_path().string()));
    return path.string();
}

}  // namespace quorlen::llm
