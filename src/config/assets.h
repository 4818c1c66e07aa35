#pragma once
// The front end compiled into the program: one Brotli stream per file, the SHA-256 hashes of its
// scripts for the content-security policy, and how a host serves a page with them.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::config {

enum class HashKind { Script, Style };

struct PolicyHash {
    HashKind kind = HashKind::Script;
    std::string source;  // "'sha256-<base64>'"
    bool operator==(const PolicyHash&) const = default;
};

using StoredBytes = std::span<const unsigned char>;

// What the hosts read the front end through.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual void prepare() {}
    // The decompressed content of the asset with exactly this key ("/index.html"), or nothing.
    virtual std::optional<std::string> lookup(std::string_view key) const = 0;
    // Every key with its stored (compressed) bytes, in the table's own order.
    virtual const std::vector<std::pair<std::string, StoredBytes>>& entries() const = 0;
    // The page's own hashes (if it is a page) followed by the global script hashes.
    virtual std::vector<PolicyHash> policy_hashes(std::string_view key) const = 0;
};

class EmbeddedAssetTable final : public AssetProvider {
public:
    EmbeddedAssetTable() = default;
    EmbeddedAssetTable(std::vector<std::pair<std::string, StoredBytes>> entries, std::vector<PolicyHash> global_hashes,
                       std::map<std::string, std::vector<PolicyHash>> page_hashes);

    std::optional<std::string> lookup(std::string_view key) const override;
    const std::vector<std::pair<std::string, StoredBytes>>& entries() const override { return entries_; }
    std::vector<PolicyHash> policy_hashes(std::string_view key) const override;

private:
    std::vector<std::pair<std::string, StoredBytes>> entries_;
    std::map<std::string, size_t, std::less<>> index_;
    std::vector<PolicyHash> global_hashes_;
    std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes_;
};

// The table compiled into the program; defined by the build's generated asset source
// (library quorlen_frontend_assets).
EmbeddedAssetTable embedded_front_end_assets();

// SHA-256 of `content` as a policy source: "'sha256-<base64>'".
std::string sha256_source(std::string_view content);

// The texts of a page's inline script elements (those without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

// The policy a page is served with: the configured text, each hash in the directive of its kind,
// and what the front end needs besides: compiling WebAssembly for the voice detector and the
// three custom schemes for images and audio.
std::string served_content_security_policy(std::string_view configured, const std::vector<PolicyHash>& hashes);

// The asset key a request path names: "" and "/" give "/index.html"; a missing leading "/" is added;
// a query or fragment is dropped.
std::string asset_key_for_path(std::string_view path);

// The Content-Type for an asset key, by its extension.
std::string asset_mime_type(std::string_view key);

struct ServedAsset {
    std::string body;
    std::string mime_type;
    std::optional<std::string> content_security_policy;  // for HTML pages
};

// Looks an asset up for a request path and prepares what a host answers with.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view configured_policy,
                                       std::string_view path);

}  // namespace quorlen::config
