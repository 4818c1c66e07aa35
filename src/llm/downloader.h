#pragma once
// Model downloads: one at a time in the whole program, resumed from the partial file
// (<model file>.part) with a range request, verified against the catalogue's SHA-256 and only
// then moved to the model file's name, with progress events and the per-model row.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/local_catalog.h"

namespace quorlen::llm {

class DownloadManager {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // The ids of the running downloads, joined by ", " (empty when none).
    std::string active_ids();
    std::vector<std::string> active_list();
    bool is_active(const std::string& model_id);
    // Sets the flag of that model's running download; false when none runs.
    bool cancel(const std::string& model_id);
    void insert(const std::string& model_id, CancelFlag flag);
    void remove(const std::string& model_id);

    // Held by llm_download_model from its check to its registration, so two download commands
    // can never both pass the check.
    std::mutex registering;

private:
    std::mutex mutex_;
    std::map<std::string, CancelFlag> active_;
};

// The partial file a download writes before its digest has been checked.
std::filesystem::path partial_file_path(const std::filesystem::path& model_file);
// Beside a partial file: the version (ETag or Last-Modified) of the file it is part of.
std::filesystem::path partial_version_path(const std::filesystem::path& part_file);
// The note a downloaded model's state carries when the catalogue gave no digest to check it by.
inline constexpr const char* kNotVerified = "not verified: the catalogue gives no SHA-256 for this file";

struct MountInfo {
    std::string mount_point;
    std::uint64_t free_bytes = 0;
};
// The mounted volumes with their free space (from /proc/self/mounts and statvfs).
std::vector<MountInfo> list_mounts();
// The longest mount point that prefixes the path (compared as text) must have room for the
// file plus 2 GiB; no matching mount passes.
Status check_disk_space(const std::filesystem::path& path, std::int64_t file_size_bytes,
                        const std::vector<MountInfo>& mounts);

// The three commands' bodies.
Status download_model(const lib::AppHandle& app, const std::shared_ptr<DownloadManager>& manager,
                      const std::string& model_id);
Status cancel_download(const lib::AppHandle& app, DownloadManager& manager, const std::string& model_id);
Status delete_model(const lib::AppHandle& app, DownloadManager& manager, const std::string& model_id);

}  // namespace quorlen::llm
