// The front end compiled into the program: every script hashed, the page's inline script
// hashed, lookups exact.
#include <gtest/gtest.h>

#include <set>

#include "config/assets.h"
#include "config/configuration.h"

namespace quorlen::config {
namespace {

// Recomputes the hashes of the embedded scripts from their content and compares them with what the
// table reports for a path. A path that is not a page gets the script file hashes alone, while the
// page gets its inline script's hash in front of them. The last step serves "/" and looks for that
// inline hash in the resulting policy.
TEST(EmbeddedAssets, HashesMatchTheContent) {
    const EmbeddedAssetTable table = embedded_front_end_assets();
    std::set<std::string> expected_global;
    size_t scripts = 0;
    for (const auto& [key, stored] : table.entries()) {
        auto content = table.lookup(key);
        ASSERT_TRUE(content) << key;
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            ++scripts;
            expected_global.insert(sha256_source(*content));
        }
    }
    // With no scripts both sets would be empty and the comparison below would prove nothing.
    EXPECT_GT(scripts, 0u);
    const auto other = table.policy_hashes("/vad/silero_vad_legacy.onnx");
    std::set<std::string> global;
    for (const auto& h : other) global.insert(h.source);
    EXPECT_EQ(global, expected_global);

    const auto page = table.lookup("/index.html");
    ASSERT_TRUE(page);
    const auto inline_code = inline_scripts(*page);
    ASSERT_EQ(inline_code.size(), 1u);
    const auto page_hashes = table.policy_hashes("/index.html");
    ASSERT_EQ(page_hashes.size(), other.size() + 1);
    EXPECT_EQ(page_hashes.front().source, sha256_source(inline_code[0]));
    for (const auto& h : page_hashes) EXPECT_EQ(h.kind, HashKind::Script);

    // Keys need the leading slash and the exact letter case.
    EXPECT_FALSE(table.lookup("index.html"));
    EXPECT_FALSE(table.lookup("/INDEX.html"));
    for (const char* vad : {"/vad/vad.worklet.bundle.min.js", "/vad/silero_vad_legacy.onnx",
                            "/vad/ort-wasm-simd-threaded.wasm", "/vad/ort-wasm-simd-threaded.mjs"})
        EXPECT_TRUE(table.lookup(vad)) << vad;

    auto served = serve_asset(table, configured_content_security_policy(), "/");
    ASSERT_TRUE(served);
    // Asking for "/" must yield the policy of /index.html, inline hash included.
    EXPECT_NE(served->content_security_policy->find(page_hashes.front().source), std::string::npos);
}

}  // namespace
}  // namespace quorlen::config
