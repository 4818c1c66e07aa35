/*
 * Decides which commands a calling window may run and which URLs or targets may be opened. A grant
 * is built once from the permission catalogue by expanding identifiers and sets into allow and
 * deny tables keyed by command, plus scopes keyed by group. Command checks then look up those
 * tables and match the caller's origin and labels, while the opener check reads its group's scope.
 * The shell target check uses no grant, only a fixed rule.
 */
#include "config/access_grant.h"

#include <fnmatch.h>

#include <cctype>

#include <stdexcept>
#include <utility>

namespace quorlen::config {

Result<LabelPattern> LabelPattern::compile(std::string pattern) {
    // An unmatched "[" would make the pattern match nothing but itself; refuse it instead.
    int depth = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // An escaped character is stepped over, so "\[" does not open a bracket; fnmatch with
        // flags 0 reads the backslash the same way.
        if (pattern[i] == '\\') { ++i; continue; }
        if (pattern[i] == '[') depth = 1;
        else if (pattern[i] == ']') depth = 0;
    }
    if (depth != 0) return fail("invalid label pattern: " + pattern);
    LabelPattern p;
    p.pattern_ = std::move(pattern);
    return p;
}

bool LabelPattern::matches(std::string_view label) const {
    // The label is copied because fnmatch needs a NUL-terminated string. With flags 0, "*" also
    // matches "/" and a leading dot.
    return ::fnmatch(pattern_.c_str(), std::string(label).c_str(), 0) == 0;
}

bool is_builtin_command(std::string_view name) { return name.starts_with("plugin:"); }

namespace {

// Local entries match local calls only. A remote entry needs a URL pattern, so an entry with
// neither matches nothing.
bool origin_matches(const GrantOrigin& origin, const CallSource& source) {
    if (origin.local) return source.local;
    return !source.local && origin.remote_url && origin.remote_url->matches(source.remote_url);
}

// After the origin, one matching label is enough, webview or window. An entry with no patterns at
// all matches no caller.
bool entry_matches(const GrantEntry& e, const CallSource& source) {
    if (!origin_matches(e.origin, source)) return false;
    for (const auto& p : e.webview_patterns)
        if (p.matches(source.webview)) return true;
    for (const auto& p : e.window_patterns)
        if (p.matches(source.window)) return true;
    return false;
}

// Meant for patterns fixed in the code: a failure to compile is thrown as a logic error instead of
// returned as a Result.
LabelPattern must_compile(std::string text) {
    auto p = LabelPattern::compile(std::move(text));
    if (!p) throw std::logic_error(p.error());
    return *p;
}

// Adds what one granted permission identifier (of `group_key`) brings, following sets.
void grant_identifier(const PermissionCatalogue& cat, AccessGrant& grant, const GrantEntry& entry,
                      const std::string& group_key, const std::string& identifier) {
    const auto& group = cat.at(group_key);
    // Command keys and scopes use the short name: "core:window" becomes "window", giving keys that
    // begin "plugin:window|", while "core" alone stays as it is.
    const std::string group_name = group_key.starts_with("core:") ? group_key.substr(5) : group_key;
    auto expand_set = [&](const PermissionBundle& set) {
        for (const auto& m : set.members) {
            // "<group key>:<identifier>": the group key is everything before the last colon.
            auto colon = m.rfind(':');
            // A member without a colon belongs to the current group. "core:window:allow-close"
            // splits into "core:window" and "allow-close"; cutting at the first colon would look
            // up the wrong group.
            if (colon == std::string::npos) grant_identifier(cat, grant, entry, group_key, m);
            else grant_identifier(cat, grant, entry, m.substr(0, colon), m.substr(colon + 1));
        }
    };
    // Handled before the maps, so "default" always means the group's default set; a group without
    // one adds nothing and raises no error.
    if (identifier == "default") {
        if (group.default_set) expand_set(*group.default_set);
        return;
    }
    if (auto it = group.permission_map.find(identifier); it != group.permission_map.end()) {
        const auto& perm = it->second;
        for (const auto& c : perm.commands.allow) grant.granted_commands["plugin:" + group_name + "|" + c].push_back(entry);
        for (const auto& c : perm.commands.deny) grant.refused_commands["plugin:" + group_name + "|" + c].push_back(entry);
        // Only a permission that names no commands feeds the group's scope. Lists are appended, so
        // several such permissions add up.
        if (perm.commands.allow.empty() && perm.commands.deny.empty() && (perm.scope.allow || perm.scope.deny)) {
            auto& scope = grant.group_scopes[group_name];
            if (perm.scope.allow) scope.allow.insert(scope.allow.end(), perm.scope.allow->begin(), perm.scope.allow->end());
            if (perm.scope.deny) scope.deny.insert(scope.deny.end(), perm.scope.deny->begin(), perm.scope.deny->end());
        }
        return;
    }
    if (auto it = group.set_map.find(identifier); it != group.set_map.end()) {
        expand_set(it->second);
        return;
    }
    // An identifier that is neither a permission nor a set stops the build, so a misspelling
    // cannot silently drop a grant.
    throw std::logic_error("unknown permission " + group_key + ":" + identifier);
}

}  // namespace

// Refusals come first and compare the origin only, so a denied command stays denied whatever the
// window label. The returned pointers refer into this grant's own lists and hold only while the
// grant lives unchanged.
Result<std::vector<const GrantEntry*>> AccessGrant::check(std::string_view key, const CallSource& source) const {
    const std::string k(key);
    auto refused = [&] { return fail("Command " + k + " not allowed by ACL"); };
    if (auto it = refused_commands.find(k); it != refused_commands.end()) {
        for (const auto& e : it->second)
            if (origin_matches(e.origin, source)) return refused();
    }
    auto it = granted_commands.find(k);
    if (it == granted_commands.end()) return refused();
    std::vector<const GrantEntry*> matching;
    for (const auto& e : it->second)
        if (entry_matches(e, source)) matching.push_back(&e);
    if (matching.empty()) return refused();
    return matching;
}

// Null means that no granted permission brought a scope for this group.
const GrantScope* AccessGrant::group_scope(std::string_view group) const {
    auto it = group_scopes.find(std::string(group));
    return it == group_scopes.end() ? nullptr : &it->second;
}

AccessGrant build_main_window_grant(const PermissionCatalogue& catalogue) {
    GrantEntry entry;
    entry.origin.local = true;
    // With no webview patterns, the window label alone decides: local calls from "main" match.
    entry.window_patterns.push_back(must_compile("main"));

    AccessGrant grant;
    const std::pair<const char*, std::vector<const char*>> capability[] = {
        {"core", {"default"}},
        {"core:window",
         {"allow-close", "allow-destroy", "allow-hide", "allow-maximize", "allow-minimize", "allow-set-focus",
          "allow-show", "allow-start-dragging", "allow-toggle-maximize", "allow-is-maximized",
          "allow-internal-toggle-maximize"}},
        {"dialog", {"default", "allow-open", "allow-save"}},
        {"opener", {"default"}},
        {"shell", {"allow-open"}},
    };
    for (const auto& [group, ids] : capability)
        for (const char* id : ids) grant_identifier(catalogue, grant, entry, group, id);
    return grant;
}

namespace {
bool url_pattern_matches(const SortedJson& value, std::string_view url) {
    if (!value.is_object()) return false;
    auto it = value.find("url");
    if (it == value.end() || !it->is_string()) return false;
    // "*" stands for any run of characters; every other character stands for itself.
    const std::string pattern = it->get<std::string>();
    // On a mismatch the last "*" takes one more character and matching resumes after it. For
    // "a*bc" and "abbc", the first try fails at the second "b"; mark moves from 1 to 2, and "bc"
    // then fits.
    size_t p = 0, u = 0, star = std::string::npos, mark = 0;
    while (u < url.size()) {
        if (p < pattern.size() && pattern[p] == '*') { star = p++; mark = u; }
        else if (p < pattern.size() && pattern[p] == url[u]) { ++p; ++u; }
        else if (star != std::string::npos) { p = star + 1; u = ++mark; }
        else return false;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}
}  // namespace

Status check_opener_url(const AccessGrant& grant, std::string_view url) {
    const GrantScope* scope = grant.group_scope("opener");
    bool allowed = false;
    if (scope) {
        for (const auto& v : scope->allow) allowed = allowed || url_pattern_matches(v, url);
        // Runs after the allow list so that a deny match overrides earlier allows. Without a scope
        // nothing is allowed.
        for (const auto& v : scope->deny)
            if (url_pattern_matches(v, url)) allowed = false;
    }
    if (!allowed) return fail("Not allowed to open url " + std::string(url));
    return {};
}

Status check_shell_open_target(std::string_view target) {
    // The scope's filter is ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ : a known prefix, a word
    // character, and at least one more character that is not a line break. Checked by hand to
    // keep <regex> out of the build.
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!target.starts_with(prefix)) continue;
        const size_t p = prefix.size();
        // The size test comes first, so both indexes are in range: "tel:5" is refused for having
        // nothing after its word character, while "tel:55" passes. Text beyond that second
        // character is not examined.
        if (target.size() > p + 1 && is_word(target[p]) && target[p + 1] != '\n' && target[p + 1] != '\r') return {};
    }
    return fail("Not allowed to open " + std::string(target));
}

}  // namespace quorlen::config
