// The access grant of window "main": what it allows and refuses, and the opener's address scope.
#include <gtest/gtest.h>

#include "config/access_grant.h"

namespace quorlen::config {
namespace {

// Built once on first use and shared by the tests; it is const, so no test can affect another
// through it.
const AccessGrant& grant() {
    static const AccessGrant g = build_main_window_grant(build_permission_catalogue());
    return g;
}

TEST(AccessGrant, Counts) {
    size_t entries = 0, doubled = 0;
    for (const auto& [key, list] : grant().granted_commands) {
        entries += list.size();
        // A command granted twice holds two entries under one key: 99 single keys and 4 doubled
        // ones give 103 keys and 107 entries.
        if (list.size() == 2) ++doubled;
        for (const auto& e : list) {
            // Each entry applies to local content in the window labelled main and carries no scope
            // of its own.
            EXPECT_TRUE(e.origin.local);
            ASSERT_EQ(e.window_patterns.size(), 1u);
            EXPECT_EQ(e.window_patterns[0].text(), "main");
            EXPECT_TRUE(e.webview_patterns.empty());
            EXPECT_FALSE(e.scope_ref);
        }
    }
    EXPECT_EQ(grant().granted_commands.size(), 103u);
    EXPECT_EQ(entries, 107u);
    EXPECT_EQ(doubled, 4u);
    EXPECT_TRUE(grant().refused_commands.empty());
    EXPECT_TRUE(grant().command_scopes.empty());
    // Address limits are kept per plugin group, not per command, and opener is the only group that
    // has any.
    ASSERT_EQ(grant().group_scopes.size(), 1u);
    const auto& opener = grant().group_scopes.at("opener");
    EXPECT_EQ(opener.allow.size(), 4u);
    EXPECT_TRUE(opener.deny.empty());

    std::map<std::string, int> per_group;
    // Cuts the group out of the key: "plugin:" takes 7 characters, so "plugin:window|close", with
    // its bar at index 13, yields the 6 characters of "window". The expected counts add up to the
    // 103 keys above.
    for (const auto& [key, _] : grant().granted_commands) ++per_group[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7}, {"dialog", 3}, {"event", 4}, {"image", 5},
                                                     {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                     {"shell", 1}, {"tray", 11}, {"webview", 4}, {"window", 35}}));
}

TEST(AccessGrant, CheckTable) {
    struct Case {
        const char* key;
        CallSource source;
        bool allowed;
    };
    const CallSource main{"main", "main", true, ""};
    // The last four rows ask for a granted command from the wrong place. Labels must match in full
    // and in case, so "main2" and "Main" fail, and content that is not local is refused even in
    // window main.
    const Case cases[] = {
        {"plugin:window|close", main, true},
        {"plugin:window|start_dragging", main, true},
        {"plugin:window|toggle_maximize", main, true},
        {"plugin:window|is_maximized", main, true},
        {"plugin:app|shell_version", main, true},
        {"plugin:dialog|message", main, true},
        {"plugin:dialog|open", main, true},
        {"plugin:opener|open_url", main, true},
        {"plugin:shell|open", main, true},
        {"plugin:window|set_title", main, false},
        {"plugin:window|set_size", main, false},
        {"plugin:window|center", main, false},
        {"plugin:fs|read_file", main, false},
        {"plugin:updater|check", main, false},
        {"plugin:autostart|enable", main, false},
        {"plugin:shell|execute", main, false},
        {"plugin:opener|open_path", main, false},
        {"plugin:window|close", {"main2", "main", true, ""}, false},
        {"plugin:window|close", {"Main", "main", true, ""}, false},
        {"plugin:window|close", {"other", "other", true, ""}, false},
        {"plugin:window|close", {"main", "main", false, "https://example.com/"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + c.source.window);
        auto r = grant().check(c.key, c.source);
        EXPECT_EQ(r.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
        }
    }
    // A successful check returns the entries that matched, so a doubled command yields both of
    // them.
    EXPECT_EQ(grant().check("plugin:dialog|open", main)->size(), 2u);
    EXPECT_EQ(grant().check("plugin:dialog|message", main)->size(), 1u);
    EXPECT_FALSE(is_builtin_command("get_settings"));
    EXPECT_TRUE(is_builtin_command("plugin:window|close"));
}

TEST(AccessGrant, OpenerAndShellScopes) {
    for (const char* ok : {"mailto:someone@example.com", "tel:+441234", "https://example.com/a?b", "http://x"})
        EXPECT_TRUE(check_opener_url(grant(), ok).has_value()) << ok;
    for (const char* bad : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)", "HTTPS://x"}) {
        auto r = check_opener_url(grant(), bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
    }
    // The shell scope: a known prefix, a word character, then at least one character more.
    for (const char* ok : {"https://example.com", "mailto:me@example.com", "tel:12", "http://_x", "https://a/"})
        EXPECT_TRUE(check_shell_open_target(ok).has_value()) << ok;
    for (const char* bad : {"/usr/bin/xterm", "file:///tmp/x", "http://a", "https://", "https://-x", "tel:1\n2",
                            "mailto:\nx", "HTTP://example.com", "xhttps://example.com"})
        EXPECT_FALSE(check_shell_open_target(bad).has_value()) << bad;
}

TEST(LabelPattern, Wildcards) {
    // The star matches a run of characters, the question mark one character, and brackets one
    // character out of a set.
    EXPECT_TRUE(LabelPattern::compile("main-*")->matches("main-2"));
    EXPECT_TRUE(LabelPattern::compile("w?n")->matches("win"));
    EXPECT_TRUE(LabelPattern::compile("[ab]x")->matches("bx"));
    EXPECT_FALSE(LabelPattern::compile("[ab]x")->matches("cx"));
    // An unclosed bracket is an error at compile time, so a malformed label yields no pattern
    // instead of one that matches nothing.
    EXPECT_FALSE(LabelPattern::compile("[ab").has_value());
}

}  // namespace
}  // namespace quorlen::config
