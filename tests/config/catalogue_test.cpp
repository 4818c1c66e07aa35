// Golden checks of the permission catalogue: group list, counts, orders and sample entries.
#include <gtest/gtest.h>

#include "config/catalogue.h"

namespace quorlen::config {
namespace {

// Builds the permission catalogue once, on first use, and shares that constant object between the
// tests, so none of them can change what another sees. The tests read it from the outside in:
// group names and sizes first, then the rule that turns an identifier into command names, then
// entries that depart from that rule, and last the file system group with its scopes and sets.
// Keys are compared in the order the maps yield them, so many checks fix positions as well as
// contents. A new permission therefore usually moves a count, an index and a total together.
const PermissionCatalogue& catalogue() {
    static const PermissionCatalogue cat = build_permission_catalogue();
    return cat;
}

// Copies the keys in the map's own iteration order and does not sort them, so comparing the result
// with a literal list also tests the order.
std::vector<std::string> keys_of(const auto& map) {
    std::vector<std::string> out;
    for (const auto& [k, _] : map) out.push_back(k);
    return out;
}

TEST(PermissionCatalogue, GroupsAndCounts) {
    EXPECT_EQ(keys_of(catalogue()),
              (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                        "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                        "dialog", "fs", "opener", "shell", "updater"}));
    // Sizes of permission_map alone. Sets and the default set are held apart from it, which is why
    // core can have 0 here and still list 9 default members below.
    const std::pair<const char*, size_t> permissions[] = {
        {"autostart", 6},  {"core", 0},       {"core:app", 28},       {"core:event", 8}, {"core:image", 10},
        {"core:menu", 44}, {"core:path", 16}, {"core:resources", 2},  {"core:tray", 22}, {"core:webview", 36},
        {"core:window", 152}, {"dialog", 10}, {"fs", 140},            {"opener", 7},     {"shell", 10},
        {"updater", 8}};
    const std::pair<const char*, size_t> defaults[] = {
        {"autostart", 3}, {"core", 9}, {"core:app", 7}, {"core:event", 4}, {"core:image", 5}, {"core:menu", 22},
        {"core:path", 8}, {"core:resources", 1}, {"core:tray", 11}, {"core:webview", 4}, {"core:window", 26},
        {"dialog", 3}, {"fs", 3}, {"opener", 3}, {"shell", 1}, {"updater", 4}};
    size_t core_total = 0;
    for (const auto& [group, n] : permissions) {
        SCOPED_TRACE(group);
        const auto& g = catalogue().at(group);
        EXPECT_EQ(g.permission_map.size(), n);
        // The names are char pointers, so they are wrapped in std::string to compare text and not
        // addresses. core:window is kept out of the sum: 28 + 8 + 10 + 44 + 16 + 2 + 22 + 36 =
        // 166.
        if (std::string(group).starts_with("core:") && std::string(group) != "core:window") core_total += n;
        for (const auto& [k, p] : g.permission_map) {
            // The identifier is stored twice, as map key and inside the entry, and the two must
            // agree.
            EXPECT_EQ(k, p.identifier);
            EXPECT_FALSE(p.version || p.description || p.platforms || p.scope.deny);
        }
        EXPECT_FALSE(g.scope_schema);
        // The default set has its own field. It must not turn up under the name "default" among
        // the sets or the permissions as well.
        EXPECT_FALSE(g.set_map.contains("default"));
        EXPECT_FALSE(g.permission_map.contains("default"));
        // Stops the test here if a group has no default set, because the next lines dereference
        // it.
        ASSERT_TRUE(g.default_set);
        EXPECT_EQ(g.default_set->identifier, "default");
        EXPECT_EQ(g.default_set->description, "");
        // fs is the one group in the table that may carry further named sets.
        if (std::string(group) != "fs") {
            EXPECT_TRUE(g.set_map.empty());
        }
    }
    for (const auto& [group, n] : defaults) EXPECT_EQ(catalogue().at(group).default_set->members.size(), n) << group;
    EXPECT_EQ(core_total, 166u);
    size_t addon_total = 0;
    for (const char* g : {"autostart", "core", "dialog", "opener", "shell", "updater"})
        addon_total += catalogue().at(g).permission_map.size();
    // The groups outside core: and fs: 6 + 0 + 10 + 7 + 10 + 8 = 41.
    EXPECT_EQ(addon_total, 41u);
}

TEST(PermissionCatalogue, CommandRuleAndByteOrder) {
    const auto& menu = catalogue().at("core:menu").permission_map;
    auto keys = keys_of(menu);
    // Gives the index of a key, or the number of keys if it is absent.
    auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_LT(pos("allow-remove"), pos("allow-remove-at"));
    // Plain byte order decides: after the shared "allow-set-as-window" comes '-' in one key and
    // 's' in the other, and '-' has the lower value. An order that skipped punctuation could
    // differ.
    EXPECT_LT(pos("allow-set-as-window-menu"), pos("allow-set-as-windows-menu-for-nsapp"));
    EXPECT_EQ(keys[21], "allow-text");
    // The 44 entries split into 22 allow and 22 deny keys, so index 21 is the last allow and index
    // 22 the first deny.
    EXPECT_EQ(keys[22], "deny-append");
    // The usual rule: drop the allow- or deny- prefix, turn dashes into underscores, and put the
    // command in the matching list while the other list stays empty.
    const auto& deny = menu.at("deny-set-as-windows-menu-for-nsapp");
    EXPECT_TRUE(deny.commands.allow.empty());
    EXPECT_EQ(deny.commands.deny, std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
    EXPECT_EQ(menu.at("allow-set-as-help-menu-for-nsapp").commands.allow,
              std::vector<std::string>{"set_as_help_menu_for_nsapp"});

    const auto& resources = catalogue().at("core:resources");
    EXPECT_EQ(keys_of(resources.permission_map), (std::vector<std::string>{"allow-close", "deny-close"}));
    EXPECT_EQ(resources.default_set->members, std::vector<std::string>{"allow-close"});

    const auto& webview = catalogue().at("core:webview").default_set->members;
    // Default members keep a chosen order and are not sorted: allow-internal-toggle-devtools
    // stands after allow-webview-size.
    EXPECT_EQ(webview, (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                                  "allow-webview-size", "allow-internal-toggle-devtools"}));
    EXPECT_EQ(catalogue().at("core:app").default_set->members[2], "allow-shell-version");

    const auto& window = catalogue().at("core:window");
    EXPECT_FALSE(window.permission_map.contains("allow-set-visible"));
    EXPECT_EQ(window.permission_map.at("allow-set-size").commands.allow, std::vector<std::string>{"set_size"});
    EXPECT_EQ(window.permission_map.at("allow-set-size-constraints").commands.allow,
              std::vector<std::string>{"set_size_constraints"});
    EXPECT_EQ(window.permission_map.at("deny-available-monitors").commands.deny,
              std::vector<std::string>{"available_monitors"});
    const auto& wd = window.default_set->members;
    EXPECT_EQ(wd.front(), "allow-get-all-windows");
    EXPECT_EQ(wd.back(), "allow-internal-toggle-maximize");
    // The default set has the internal toggle but not the plain one. The two names are easily
    // confused when the list is edited.
    EXPECT_EQ(std::count(wd.begin(), wd.end(), "allow-toggle-maximize"), 0);
}

TEST(PermissionCatalogue, AddOnEntries) {
    EXPECT_TRUE(catalogue().at("core").permission_map.empty());
    // Members of core's default set point to another group's default set, written as group name,
    // colon, "default".
    EXPECT_EQ(catalogue().at("core").default_set->members.front(), "core:path:default");

    const auto& dialog = catalogue().at("dialog").permission_map;
    // Here the identifier does not name the command: ask and confirm both act on message. Denying
    // confirm thus denies the same command that allow-ask permits.
    EXPECT_EQ(dialog.at("allow-ask").commands.allow, std::vector<std::string>{"message"});
    EXPECT_TRUE(dialog.at("deny-confirm").commands.allow.empty());
    EXPECT_EQ(dialog.at("deny-confirm").commands.deny, std::vector<std::string>{"message"});

    const auto& opener = catalogue().at("opener").permission_map;
    EXPECT_EQ(opener.begin()->first, "allow-default-urls");
    const auto& urls = opener.at("allow-default-urls");
    // A permission may carry only a scope. This one names no command, so it only adds URL
    // patterns.
    EXPECT_TRUE(urls.commands.allow.empty() && urls.commands.deny.empty());
    ASSERT_TRUE(urls.scope.allow);
    EXPECT_FALSE(urls.scope.deny);
    EXPECT_EQ(urls.scope.allow->size(), 4u);
    EXPECT_EQ((*urls.scope.allow)[3], SortedJson({{"url", "https://*"}}));

    auto updater = keys_of(catalogue().at("updater").permission_map);
    EXPECT_EQ(updater[1], "allow-download");
    EXPECT_EQ(updater[2], "allow-download-and-install");
    // Being in the catalogue does not put a permission in the default set: allow-execute exists,
    // yet the default holds allow-open alone.
    EXPECT_EQ(catalogue().at("shell").default_set->members, std::vector<std::string>{"allow-open"});
    EXPECT_TRUE(catalogue().at("shell").permission_map.contains("allow-execute"));
}

TEST(PermissionCatalogue, FileSystemGroup) {
    const auto& fs = catalogue().at("fs");
    // A default member may also be the name of a set: deny-default is a key of this group's
    // set_map, checked further down.
    EXPECT_EQ(fs.default_set->members, (std::vector<std::string>{"create-app-specific-dirs",
                                                                 "read-app-specific-dirs-recursive", "deny-default"}));
    const auto& p = fs.permission_map;
    EXPECT_EQ(p.at("allow-read-text-file-lines").commands.allow,
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    // Allow and deny are not mirror images here. The allow entry covers the follow-up command
    // read_text_file_lines_next too, while the deny entry names just the first.
    EXPECT_EQ(p.at("deny-read-text-file-lines").commands.deny, std::vector<std::string>{"read_text_file_lines"});
    EXPECT_EQ(p.at("allow-write-file").commands.allow, (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(p.at("read-all").commands.allow.size(), 14u);
    EXPECT_EQ(p.at("read-meta").commands.allow.back(), "size");
    auto allows = [&](const char* id, const char* cmd) {
        const auto& a = p.at(id).commands.allow;
        return std::find(a.begin(), a.end(), cmd) != a.end();
    };
    // The broad groups have limits that their names hide: size belongs to read-meta and not
    // read-all, and mkdir to write-all and not write-files.
    EXPECT_FALSE(allows("read-all", "size"));
    EXPECT_FALSE(allows("write-files", "mkdir"));
    EXPECT_TRUE(allows("write-all", "mkdir"));
    EXPECT_FALSE(allows("allow-watch", "unwatch"));

    size_t scopes = 0, scope_entries = 0;
    for (const auto& [k, e] : p) {
        // The scope- prefix splits the 140 entries in two: 75 must carry a scope, and the other 65
        // must have none.
        if (!k.starts_with("scope-")) {
            EXPECT_FALSE(e.scope.allow) << k;
            continue;
        }
        ++scopes;
        ASSERT_TRUE(e.scope.allow);
        scope_entries += e.scope.allow->size();
    }
    EXPECT_EQ(scopes, 75u);
    EXPECT_EQ(scope_entries, 145u);
    EXPECT_EQ(*p.at("scope-home-index").scope.allow, std::vector<SortedJson>{SortedJson({{"path", "$HOME"}})});
    const auto& app = *p.at("scope-app").scope.allow;
    ASSERT_EQ(app.size(), 10u);
    EXPECT_EQ(app[0]["path"], "$APPCONFIG");
    EXPECT_EQ(app[1]["path"], "$APPCONFIG/*");
    EXPECT_EQ(app[9]["path"], "$APPLOG/*");
    EXPECT_EQ((*p.at("scope-app-index").scope.allow).back()["path"], "$APPLOG");
    EXPECT_EQ((*p.at("scope-download-recursive").scope.allow)[1]["path"], "$DOWNLOAD/**");

    const auto& sets = fs.set_map;
    // Must hold before the code below steps 7 keys in from the start and 2 back from the end.
    ASSERT_EQ(sets.size(), 151u);
    auto set_keys = keys_of(sets);
    EXPECT_EQ(std::vector<std::string>(set_keys.begin(), set_keys.begin() + 7),
              (std::vector<std::string>{"allow-app-meta", "allow-app-meta-recursive", "allow-app-read",
                                        "allow-app-read-recursive", "allow-app-write", "allow-app-write-recursive",
                                        "allow-appcache-meta"}));
    EXPECT_EQ(set_keys[set_keys.size() - 2], "allow-video-write-recursive");
    EXPECT_EQ(set_keys.back(), "deny-default");
    // Returns the key that follows k, which must be present and not the last one.
    auto after = [&](const std::string& k) { return *std::next(std::find(set_keys.begin(), set_keys.end(), k)); };
    // Byte order again: '-' after "temp" sorts before the 'l' of "template".
    EXPECT_EQ(after("allow-temp-write-recursive"), "allow-template-meta");
    // The samples show the pattern: meta joins read-meta with the -index scope, read and write
    // join read-all or write-all with the plain scope, and a recursive set takes the -recursive
    // scope.
    const std::pair<const char*, std::vector<std::string>> samples[] = {
        {"allow-app-meta", {"read-meta", "scope-app-index"}},
        {"allow-exe-read", {"read-all", "scope-exe"}},
        {"allow-localdata-write", {"write-all", "scope-localdata"}},
        {"allow-video-write-recursive", {"write-all", "scope-video-recursive"}},
        {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
    };
    for (const auto& [id, members] : samples) EXPECT_EQ(sets.at(id).members, members) << id;
    for (const auto& [k, s] : sets) {
        EXPECT_EQ(s.description, "");
        for (const auto& m : s.members) {
            // Sets are one level deep: a member is a permission of this same group, never another
            // set's name or a reference with a group prefix.
            EXPECT_TRUE(p.contains(m)) << k << " " << m;
            EXPECT_EQ(m.find(':'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quorlen::config
