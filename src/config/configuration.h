#pragma once
// The compiled-in configuration: identity, version, the one main window, the content-security
// policy, the development address, the packaging settings and the updater's settings.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/catalogue.h"
#include "core/result.h"

namespace quorlen::config {

inline constexpr const char* kProductName = "Quorlen";
inline constexpr const char* kVersion = "0.2.1";
inline constexpr const char* kIdentifier = "com.quorlen.app";
inline constexpr const char* kMainWindowLabel = "main";

// The settings of one window. Settings the program does not choose keep the values below:
// texts, sizes, positions and colours absent, flags false, styles the platform's default.
struct WindowSettings {
    std::string label;
    bool create = true;
    std::string url;  // a path inside the embedded front end
    std::optional<std::string> userAgent;
    bool dragDropEnabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800;
    double height = 600;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    bool preventOverflow = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    std::optional<std::string> title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool alwaysOnBottom = false, alwaysOnTop = false, visibleOnAllWorkspaces = false, contentProtected = false;
    bool skipTaskbar = false;
    std::optional<std::string> theme;  // absent: follow the system theme
    bool shadow = true;
    bool incognito = false;
    bool zoomHotkeysEnabled = false;
    bool useHttpsScheme = false;
    bool devtools = false;
    std::optional<std::string> backgroundColor;
    bool javascriptDisabled = false;
    bool allowLinkPreview = true;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_policy;
};

struct PackagingSettings {
    std::vector<std::string> icons;
    std::string company_name;
    std::string file_description;
    std::string file_version;
    std::string product_version;
};

struct Url {
    std::string scheme;
    std::string host;
    std::optional<int> port;
    std::string path;
    std::string text;  // the normalised text
};

// Parses an absolute "scheme://host[:port]/path" address; the error says what is wrong.
Result<Url> parse_url(std::string_view text);

struct AppConfiguration {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::optional<Url> development_address;
    std::optional<std::string> front_end_folder;
    PackagingSettings packaging;
    std::map<std::string, SortedJson> addon_settings;

    // The window settings with this label, or nullptr.
    const WindowSettings* window(std::string_view label) const;
};

// The update feed's site, feed address and signing key (build settings of the updater).
inline constexpr const char* kUpdateSiteOrigin = "https://github.com";
inline constexpr const char* kUpdateFeed = "https://github.com/quorlen/quorlen-release/releases/latest/download/latest.json";
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTI0NTZFQjc4NkQzRjc3NApSV1IwOTlPR3QyNUZraGM1dXIvZ1gvcktHWWEy"
    "SWMyeHUxNkdjeWt6ZmlNSnpPU2g1WGR6aDZ0WAo=";

// The configured content-security policy text.
std::string configured_content_security_policy();

AppConfiguration build_configuration();

}  // namespace quorlen::config
