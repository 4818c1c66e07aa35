#pragma once
// The access grant: which built-in ("plugin:") commands the front end may call, from which windows
// and origins, and the scopes the add-ons read when they carry a granted command out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalogue.h"
#include "core/result.h"

namespace quorlen::config {

// A shell-style wildcard ("*", "?", "[...]"), checked when built, matched case-sensitively
// against a whole label.
class LabelPattern {
public:
    static Result<LabelPattern> compile(std::string pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }
    bool operator==(const LabelPattern&) const = default;

private:
    std::string pattern_;
};

struct GrantOrigin {
    bool local = true;
    std::optional<LabelPattern> remote_url;  // for a remote origin: the page addresses it matches
    bool operator==(const GrantOrigin&) const = default;
};

struct GrantEntry {
    GrantOrigin origin;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
    bool operator==(const GrantEntry&) const = default;
};

struct GrantScope {
    std::vector<SortedJson> allow;
    std::vector<SortedJson> deny;
    bool operator==(const GrantScope&) const = default;
};

// Where a front-end call comes from.
struct CallSource {
    std::string window = "main";
    std::string webview = "main";
    bool local = true;
    std::string remote_url;  // the page's address for a remote call
};

struct AccessGrant {
    std::map<std::string, std::vector<GrantEntry>> granted_commands;
    std::map<std::string, std::vector<GrantEntry>> refused_commands;
    std::map<std::uint64_t, GrantScope> command_scopes;
    std::map<std::string, GrantScope> group_scopes;

    // For a "plugin:" key: the matching entries, or the refusal text. Other names are the
    // program's own commands and are never looked up here (the caller sends them on).
    Result<std::vector<const GrantEntry*>> check(std::string_view key, const CallSource& source) const;

    const GrantScope* group_scope(std::string_view group) const;
};

// True for the keys of built-in commands ("plugin:<group>|<command>").
bool is_builtin_command(std::string_view name);

// The grant of window "main", resolved from the catalogue.
AccessGrant build_main_window_grant(const PermissionCatalogue& catalogue);

// The URL opener's check against the "opener" group scope:
// "Not allowed to open url <url>" unless an allowed pattern matches and no denied one does.
Status check_opener_url(const AccessGrant& grant, std::string_view url);

// The system shell's default filter of targets it may open.
Status check_shell_open_target(std::string_view target);

}  // namespace quorlen::config
