#pragma once
// The installer of the outside tools: downloads of release archives (checked against their
// published SHA-256 digest), safe extraction, and the source build of the speech tool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "lib/command.h"

namespace quorlen::native_tools {

namespace fs = std::filesystem;

// Where the tools come from. Every value is a setting of app_settings (a JSON string); a missing
// row or a value of another type keeps the default.
struct InstallerConfig {
    std::string github_api_url = "https://api.github.com";
    std::string github_url = "https://github.com";
    std::string ffmpeg_url = "https://johnvansickle.com/ffmpeg/releases/ffmpeg-release-amd64-static.tar.xz";
    std::string llama_repo = "ggml-org/llama.cpp";
    std::string llama_asset = "bin-ubuntu-x64.zip";
    std::string whisper_clone_url = "https://github.com/ggml-org/whisper.cpp.git";
    std::string whisper_revision = "v1.7.6";
};

InstallerConfig read_config(lib::AppHandle& app);

// Asked while a transfer waits or reads; true ends it at once (the program is quitting).
using StopWhen = std::function<bool()>;
// The error of a transfer that its StopWhen ended.
inline constexpr const char* kDownloadStopped = "Download stopped: the program is quitting";
// The largest archive a tool download accepts; the tools' own are a few hundred MiB at most.
inline constexpr std::uint64_t kMaxAssetBytes = 2ull << 30;
// The most a small answer held in memory (a digest file, a release listing) may be.
inline constexpr std::uint64_t kMaxSmallAnswerBytes = 16ull << 20;

// The whole answer body of `url`, fetched with the download client (30 s to connect, 120 s
// without a byte, at most 10 redirects) and held in memory: for small answers only.
Result<std::string> fetch(const std::string& url, const StopWhen& stop = {},
                          std::uint64_t max_bytes = kMaxSmallAnswerBytes);
// Writes the answer body to `destination` (created or replaced, 0600) as it arrives, so memory
// stays flat whatever its size; a body past `max_bytes` is refused, by its announced length
// before a byte is written, or once it grows past it. A failed download leaves no file. Gives
// the SHA-256 (lower-case hex) of the bytes written.
Result<std::string> download_file(const std::string& url, const fs::path& destination, const StopWhen& stop = {},
                                  std::uint64_t max_bytes = kMaxAssetBytes);

struct ReleaseAsset {
    std::string url;
    std::optional<std::string> sha256;  // from the asset's "digest" ("sha256:<hex>")
};
// The first asset of the latest release whose name contains `wanted`. A server that goes quiet
// for 30 s mid-answer ends the query.
Result<ReleaseAsset> github_latest_asset_url(const std::string& query_url, const std::string& wanted,
                                             const StopWhen& stop = {});

// Decides, once an archive's files are in place, whether they are the tool asked for.
using InstallCheck = std::function<Status()>;

// Downloads an archive (zip or tarball) to a temporary file, checks its digest (the known one,
// else the one published at url + ".sha256"), extracts it from the file and copies its contents
// (or its `sub_folder`) into `destination`. When the copy fails or `accept` refuses what was
// copied, the files the archive brought are removed again.
Status install_archive_asset(const std::string& url, std::optional<std::string> sha256, const fs::path& destination,
                             const std::optional<std::string>& sub_folder, const InstallCheck& accept = {},
                             const StopWhen& stop = {});
// The latest release's asset, or the site's fallback address when the query fails.
Status install_from_github(const InstallerConfig& config, const std::string& repo, const std::string& wanted,
                           const fs::path& destination, const std::optional<std::string>& sub_folder,
                           const InstallCheck& accept = {}, const StopWhen& stop = {});

// How far an archive may expand: `ratio` times its own size, at least `floor_bytes` and at most
// `ceiling_bytes`, in at most `max_entries` entries. The tools' archives expand three to five
// times; a bomb expands thousands of times.
struct ExtractLimits {
    std::uint64_t ratio = 32;
    std::uint64_t floor_bytes = 64ull * 1024 * 1024;
    std::uint64_t ceiling_bytes = 4ull * 1024 * 1024 * 1024;
    std::size_t max_entries = 100'000;
};

// Extracts an archive below `target`; entries that would land outside it (parent steps, absolute
// paths, links pointing out), or an archive past its limits, refuse the whole archive.
Status extract_archive(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {});
// Copies regular files and folders (never a link) from `source` into `destination`. Nothing
// copied is writable by others; a program (an ELF binary or a script) is made executable even
// when its archive entry carried no Unix mode.
Status copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Clones the configured revision, builds it with make and installs its program as whisper-cli.
Status build_whisper_from_source(const InstallerConfig& config, const fs::path& destination);

// A fresh private folder ".tmpXXXXXX" in the system's temporary folder, removed with the object.
class TempDir {
public:
    static Result<TempDir> create();
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const { return path_; }

private:
    explicit TempDir(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

void native_setup_run(lib::AppHandle& app);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::native_tools
