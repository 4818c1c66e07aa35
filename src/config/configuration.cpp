/*
 * Assembles the application settings from compiled-in constants, without reading a file.
 * build_configuration fills a fresh AppConfiguration and returns it by value, so callers share no
 * state through it. On the way it takes the policy text from configured_content_security_policy
 * and passes the development address through parse_url, whose failed Result it turns into an
 * exception.
 */
#include "config/configuration.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace quorlen::config {

Result<Url> parse_url(std::string_view text) {
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("relative URL without a base: " + std::string(text));
    url.scheme = std::string(text.substr(0, sep));
    for (char c : url.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return fail("invalid scheme: " + std::string(text));
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    // Without a slash the count is npos, so the whole rest is the authority.
    auto authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port_text = authority.substr(colon + 1);
        int port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars stops at the first character that is not a digit, so the end check refuses
        // 80x. An empty port fails through ec, and a minus sign parses, hence the test below zero.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535)
            return fail("invalid port number: " + std::string(text));
        url.port = port;
    }
    if (host.empty()) return fail("empty host: " + std::string(text));
    url.host = std::string(host);
    // Rebuilt from the parts, so a port written 080 comes out as 80 and a missing path as a single
    // slash.
    url.text = url.scheme + "://" + url.host + (url.port ? ":" + std::to_string(*url.port) : "") + url.path;
    return url;
}

// The pointer leads into the windows vector, so changing that vector can invalidate it. With
// duplicate labels the first wins.
const WindowSettings* AppConfiguration::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::string configured_content_security_policy() {
    // The pieces join without separators, so the blank before the update site's origin is needed
    // to keep it a separate connect-src source.
    return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                       "img-src 'self' data: blob: asset: http://asset.localhost; "
                       "media-src 'self' blob: asset: http://asset.localhost; font-src 'self' data:; "
                       "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ") +
           kUpdateSiteOrigin + "; frame-src 'none'; object-src 'none'";
}

AppConfiguration build_configuration() {
    AppConfiguration c;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = kIdentifier;

    WindowSettings main;
    main.label = kMainWindowLabel;
    main.create = true;
    main.url = "index.html";
    main.dragDropEnabled = false;
    main.center = false;
    main.width = 1280;
    main.height = 800;
    main.minWidth = 768;
    main.minHeight = 500;
    main.title = kProductName;
    main.decorations = false;
    main.shadow = true;
    main.allowLinkPreview = true;
    c.windows.push_back(std::move(main));

    c.security.content_security_policy = configured_content_security_policy();
    auto dev = parse_url("http://localhost:1420/");
    if (!dev) throw std::runtime_error(dev.error());
    c.development_address = std::move(*dev);
    c.front_end_folder = "../dist";

    c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
    c.packaging.company_name = kProductName;
    c.packaging.file_description = kProductName;
    c.packaging.file_version = kVersion;
    c.packaging.product_version = kVersion;

    // A list of pairs that start with a string becomes a JSON object; array() is spelled out so
    // the single endpoint stays a list.
    c.addon_settings["updater"] = SortedJson{{"endpoints", SortedJson::array({kUpdateFeed})},
                                             {"pubkey", kUpdatePublicKey},
                                             {"windows", SortedJson{{"installMode", "passive"}}}};
    return c;
}

}  // namespace quorlen::config
