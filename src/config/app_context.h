#pragma once
// The application context: everything fixed when the program is built, made once per process
// and handed whole to the host.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/access_grant.h"
#include "config/assets.h"
#include "config/catalogue.h"
#include "config/configuration.h"

namespace quorlen::config {

struct IconImage {
    std::span<const std::uint8_t> rgba;  // red, green, blue, alpha; rows from the top
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    std::string to_string() const;
    bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
Result<SemanticVersion> parse_version(std::string_view text);

struct PackageDescription {
    std::string product_name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct CommandAuthority {
    bool own_commands_checked = false;
    PermissionCatalogue catalogue;
    AccessGrant grant;
};

struct ApplicationContext {
    AppConfiguration configuration;
    std::unique_ptr<AssetProvider> front_end_assets;
    std::optional<IconImage> window_icon;
    std::optional<std::vector<std::uint8_t>> application_icon;
    std::optional<IconImage> tray_image;
    PackageDescription package;
    std::string bridge_pattern;  // "brownfield": calls go straight to the handlers
    CommandAuthority authority;
    std::optional<std::vector<std::string>> addon_global_scripts;
};

// The 32 x 32 default window icon, compiled in.
IconImage default_window_icon();

// Builds the context around the asset table (moved in). Throws on a fixed value that does not
// parse, which cannot happen with the compiled-in values.
ApplicationContext build_app_context(EmbeddedAssetTable assets);

// The body of start-up's context thread.
ApplicationContext app_context_thread_body(EmbeddedAssetTable assets);

}  // namespace quorlen::config
