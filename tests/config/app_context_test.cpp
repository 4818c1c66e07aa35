// The compiled-in configuration and the application context built around an asset table.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "config/app_context.h"

namespace quorlen::config {
namespace {

TEST(Configuration, MainWindowPolicyAndUpdater) {
    const AppConfiguration c = build_configuration();
    EXPECT_EQ(c.product_name, "Quorlen");
    EXPECT_EQ(c.version, "0.2.1");
    EXPECT_EQ(c.identifier, "com.quorlen.app");
    ASSERT_EQ(c.windows.size(), 1u);
    // An unknown label gives a null pointer, hence the check for null before w is used.
    EXPECT_EQ(c.window("other"), nullptr);
    const WindowSettings* w = c.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Quorlen");
    EXPECT_EQ(w->width, 1280);
    EXPECT_EQ(w->height, 800);
    EXPECT_EQ(w->minWidth, 768);
    EXPECT_EQ(w->minHeight, 500);
    EXPECT_FALSE(w->maxWidth || w->maxHeight || w->x || w->y || w->theme);
    EXPECT_FALSE(w->decorations || w->dragDropEnabled || w->center || w->maximized || w->fullscreen);
    EXPECT_TRUE(w->visible && w->focus && w->resizable && w->shadow);

    const std::string policy = *c.security.content_security_policy;
    // The exact length is pinned, so any edit to the policy has to update this number too.
    EXPECT_EQ(policy.size(), 327u);
    // A trailing "; " would make the loop below add an empty name at the end.
    EXPECT_FALSE(policy.ends_with(";") || policy.ends_with("; "));
    std::vector<std::string> names;
    // Walks the policy from one "; " to the next and keeps the text before the first space as the
    // directive name. The last directive has no separator after it, so find returns npos and the
    // loop ends once that name is added.
    for (size_t start = 0;;) {
        size_t end = policy.find("; ", start);
        std::string d = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(d.substr(0, d.find(' ')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "media-src",
                                               "font-src", "connect-src", "frame-src", "object-src"}));
    EXPECT_FALSE(c.security.development_policy);
    EXPECT_EQ(c.development_address->text, "http://localhost:1420/");

    ASSERT_EQ(c.addon_settings.size(), 1u);
    const auto& updater = c.addon_settings.at("updater");
    // The keys are kept in sorted order, so "endpoints" comes first in the text; the compared
    // prefix is 14 characters long.
    EXPECT_EQ(updater.dump().substr(0, 14), "{\"endpoints\":[");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_EQ(updater["endpoints"][0].get<std::string>().size(), 79u);
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"], SortedJson({{"installMode", "passive"}}));
}

TEST(Configuration, UrlAndVersionParsing) {
    // An address needs a scheme with "//", a host that is not empty and a port of at most 65535.
    EXPECT_FALSE(parse_url("localhost:1420").has_value());
    EXPECT_FALSE(parse_url("http://:80/").has_value());
    EXPECT_FALSE(parse_url("http://host:99999/").has_value());
    EXPECT_EQ(parse_url("http://h:1/x")->port, 1);
    // The pre-release and build parts survive a round trip. A version needs all three numbers, and
    // none may have a leading zero.
    EXPECT_EQ(parse_version("1.2.3-rc.1+b5")->to_string(), "1.2.3-rc.1+b5");
    EXPECT_FALSE(parse_version("1.2").has_value());
    EXPECT_FALSE(parse_version("01.2.3").has_value());
}

std::vector<unsigned char> compress(std::string_view s) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    // n goes in as the room available and comes out as the number of bytes written, which is why
    // the buffer is cut to n afterwards.
    size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                          out.data());
    out.resize(n);
    return out;
}

TEST(ApplicationContext, BuiltAroundTheAssetTable) {
    // Static storage keeps these bytes alive until the program ends, longer than the table and the
    // context built over them.
    static const auto page = compress("<html><script>document.title='x'</script></html>");
    static const auto js = compress("console.log(1)");
    static const std::vector<unsigned char> broken{1, 2, 3};
    // After the files come the script hashes that apply to every path, then those of single pages.
    EmbeddedAssetTable table({{"/index.html", StoredBytes(page)}, {"/a.js", StoredBytes(js)},
                              {"/b.js", StoredBytes(js)}, {"/bad.txt", StoredBytes(broken)}},
                             {{HashKind::Script, sha256_source("console.log(1)")}},
                             {{"/index.html", {{HashKind::Script, sha256_source("document.title='x'")}}}});
    ApplicationContext ctx = app_context_thread_body(std::move(table));

    EXPECT_EQ(ctx.package.version.to_string(), "0.2.1");
    EXPECT_TRUE(ctx.package.version.pre_release.empty());
    EXPECT_EQ(ctx.package.product_name, *ctx.configuration.product_name);
    EXPECT_EQ(ctx.package.description.size(), 43u);
    EXPECT_EQ(ctx.bridge_pattern, "brownfield");
    EXPECT_FALSE(ctx.application_icon || ctx.tray_image || ctx.addon_global_scripts);
    EXPECT_FALSE(ctx.authority.own_commands_checked);
    EXPECT_EQ(ctx.authority.catalogue.size(), 16u);
    EXPECT_EQ(ctx.authority.grant.granted_commands.size(), 103u);

    ASSERT_TRUE(ctx.window_icon);
    EXPECT_EQ(ctx.window_icon->width, 32u);
    // 32 by 32 pixels at 4 bytes each make 4096.
    EXPECT_EQ(ctx.window_icon->rgba.size(), 4096u);
    // The fourth byte of a pixel is its alpha, so the corners must be fully transparent. The last
    // one is pixel 1023, with its alpha at byte 4095.
    for (size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(ctx.window_icon->rgba[corner * 4 + 3], 0);

    const AssetProvider& assets = *ctx.front_end_assets;
    EXPECT_EQ(*assets.lookup("/a.js"), "console.log(1)");
    EXPECT_EQ(assets.lookup("/a.js"), assets.lookup("/b.js"));
    // A lookup needs the exact key, with its leading slash and its case.
    EXPECT_FALSE(assets.lookup("a.js"));
    EXPECT_FALSE(assets.lookup("/A.js"));
    // Bytes that fail to decompress give no asset, yet the entry still counts among the four
    // below.
    EXPECT_FALSE(assets.lookup("/bad.txt"));
    EXPECT_EQ(assets.entries().size(), 4u);
    // The page gets the shared hash and its own; the script file gets just the shared one.
    EXPECT_EQ(assets.policy_hashes("/index.html").size(), 2u);
    EXPECT_EQ(assets.policy_hashes("/a.js").size(), 1u);

    // "/" is served as the index page, and its hashes are added to the policy passed in.
    auto served = serve_asset(assets, *ctx.configuration.security.content_security_policy, "/");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->mime_type, "text/html");
    const std::string& csp = *served->content_security_policy;
    // The page's own hash comes before the shared one, and both follow the sources already listed
    // for script-src.
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' " + sha256_source("document.title='x'") + " " +
                       sha256_source("console.log(1)") + ";"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("media-src 'self' blob: asset: http://asset.localhost quorlen-audio:"), std::string::npos);
    EXPECT_NE(csp.find("nl-image: quorlen-screenshot:"), std::string::npos);
    EXPECT_FALSE(serve_asset(assets, "", "/missing.js"));
    // Serving is more lenient than a lookup: the missing slash is supplied and the query dropped,
    // so this finds "/a.js".
    EXPECT_EQ(serve_asset(assets, "", "a.js?v=1")->mime_type, "text/javascript");
}

TEST(Assets, InlineScriptsAndHashes) {
    // A script with src has no inline text to hash. Tag names match in any case, and data-src is
    // not mistaken for src.
    EXPECT_EQ(inline_scripts("<script type=\"module\" src=\"./a.js\"></script><SCRIPT>x()</SCRIPT><script data-src=1>y</script>"),
              (std::vector<std::string>{"x()", "y"}));
    // The SHA-256 of the empty text.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // The quotes and "sha256-" take 9 characters, and 32 bytes in padded base64 take 44, which
    // makes 53 for any input.
    EXPECT_EQ(sha256_source("x").size(), 53u);
}

}  // namespace
}  // namespace quorlen::config
