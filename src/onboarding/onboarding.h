#pragma once
// First run: the onboarding state row, provider setup during it, the waitlist sign-up, and the
// archetype packs that seed the memory profile.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/db_state.h"

namespace quorlen::lib {
class AppHandle;
class CommandRegistry;
}  // namespace quorlen::lib

namespace quorlen::onboarding {

inline constexpr const char* kLogTarget = "quorlen_desktop_lib::onboarding";
inline constexpr const char* kArchetypeLogTarget = "quorlen_desktop_lib::archetype";

// Where the one-off calls of setup go. A managed state of this type replaces the defaults
// (tests point every address at a loopback peer); the waitlist has no compiled-in address and
// is read from QUORLEN_WAITLIST_URL.
struct Endpoints {
    std::string anthropic = "https://api.anthropic.com";
    std::string openai = "https://api.openai.com";
    std::string google = "https://generativelanguage.googleapis.com";
    std::string ollama = "http://127.0.0.1:11434";
    std::optional<std::string> waitlist;

    static Endpoints from_environment();
};

// One request to the provider: true when the key (or the Ollama server) is accepted. Transport
// failures are errors, not false, and their texts never hold the request address.
Result<bool> validate_key(const Endpoints& endpoints, const std::string& provider, const std::string& key,
                          const std::optional<std::string>& base_url);
Result<std::vector<std::string>> list_ollama_models(const std::string& base_url);
Status submit_waitlist(const Endpoints& endpoints, const std::string& email);

// ---- archetype packs ----

struct PackTag {
    std::string name, display, description;
};
struct PackInterest {
    std::string name, display, description, domain;
    double weight = 0;
    std::vector<PackTag> tags;
};
struct PackCluster {
    std::string name, display, description;
    std::vector<std::string> tagNames;
    double weight = 0;
};
struct ArchetypePack {
    std::string id, displayName, emoji, previewBlurb, identityTemplate;
    std::vector<std::string> domains;
    std::string packVersion;
    std::vector<PackInterest> interests;
    std::vector<PackCluster> clusters;
};

// Reads a pack from its JSON text (strict: duplicate keys and a byte-order mark are refused).
Result<ArchetypePack> parse_archetype_pack(std::string_view text);
// Reads "resources/archetype_packs/{id}.json" below `resource_root`.
Result<ArchetypePack> load_archetype_pack(const std::filesystem::path& resource_root, const std::string& archetype_id);
// The same below the program's resource folder.
Result<ArchetypePack> load_archetype_pack(const std::string& archetype_id);

// Writes the pack's rows and its version into the memory tables; the caller holds the
// connection inside a transaction.
Status apply_archetype_pack(db::Connection& conn, const ArchetypePack& pack);
Status apply_archetype_pack_in_transaction(db::Connection& conn, const ArchetypePack& pack);

// The setup hook's step: applies the chosen archetype's pack again when its version was never
// recorded or the profile row is missing. Logs its failures and never stops start-up.
void reapply_archetype_on_launch(db::DbState& state, const std::filesystem::path& resource_root);
// The same with the registered DbState and the program's resource folder.
void archetype_launch_step(lib::AppHandle& app);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::onboarding
