#pragma once
// The permission catalogue of the shell's built-in command groups and add-ons: which permissions
// exist, what each allows or denies, the named sets and each group's default set. Every map keeps
// its keys in byte order (a key before the longer keys that begin with it).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::config {

// JSON values of the catalogue and the grant: objects keep their keys sorted byte-wise.
using SortedJson = nlohmann::json;

struct CommandLists {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool operator==(const CommandLists&) const = default;
};

// An absent list and an empty list are distinct states.
struct ScopeLists {
    std::optional<std::vector<SortedJson>> allow;
    std::optional<std::vector<SortedJson>> deny;
    bool operator==(const ScopeLists&) const = default;
};

struct PermissionEntry {
    std::optional<std::uint64_t> version;  // never zero when present
    std::string identifier;
    std::optional<std::string> description;
    CommandLists commands;
    ScopeLists scope;
    std::optional<std::vector<std::string>> platforms;
    bool operator==(const PermissionEntry&) const = default;
};

struct PermissionBundle {
    std::string identifier;
    std::string description;            // always present
    std::vector<std::string> members;   // bare identifiers, or "<group key>:<identifier>"
    bool operator==(const PermissionBundle&) const = default;
};

struct GroupPermissions {
    std::optional<PermissionBundle> default_set;
    std::map<std::string, PermissionEntry> permission_map;
    std::map<std::string, PermissionBundle> set_map;
    std::optional<SortedJson> scope_schema;
    bool operator==(const GroupPermissions&) const = default;
};

using PermissionCatalogue = std::map<std::string, GroupPermissions>;

// The name of the app group's command that reports the shell's own version.
inline constexpr const char* kShellVersionCommand = "shell_version";

// "set_title" -> "set-title": the part of a permission identifier after "allow-" or "deny-".
std::string permission_suffix(std::string_view command);

// Builds the whole catalogue (16 groups), group by group in key order.
PermissionCatalogue build_permission_catalogue();

}  // namespace quorlen::config
