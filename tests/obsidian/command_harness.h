/*
 * Runs each test's commands in this process, against settings held in memory and a fresh
 * credential store. The constructor installs the store before it registers the commands, and the
 * destructor uninstalls it so that the next test does not inherit it.
 */
#pragma once
// An in-process dispatcher with the Obsidian commands, a settings state and an in-memory
// credential store, inside a temporary home.
#include <memory>

#include "keyring_store/credential_store.h"
#include "lib/command.h"
#include "settings/settings.h"
#include "support/in_process_app.h"
#include "support/temp_home.h"

namespace quorlen::obsidian {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

class ObsidianCommandTest : public TempHomeTest, public InProcessApp {
protected:
    ObsidianCommandTest() {
        // `store` is declared below, but its initialiser has already run when this body starts.
        keyring_store::install_credential_store(store);
        states.emplace<settings::SettingsState>(settings::settings_default());
        obsidian::register_commands(registry);
    }
    ~ObsidianCommandTest() override { keyring_store::install_credential_store(nullptr); }

    settings::Settings current_settings() {
        auto lock = states.get<settings::SettingsState>()->settings.lock();
        return **lock;
    }
    // Changes only the settings in memory: no save happens here, so neither settings.json nor the
    // credential store sees the key.
    void configure(std::uint16_t port, const std::string& key, bool enabled = true, const std::string& folder = "Quorlen") {
        auto lock = states.get<settings::SettingsState>()->settings.lock();
        (*lock)->obsidianEnabled = enabled;
        (*lock)->obsidianPort = port;
        (*lock)->obsidianApiKey = key;
        (*lock)->obsidianFolder = folder;
    }

    std::shared_ptr<keyring_store::MemoryCredentialStore> store = std::make_shared<keyring_store::MemoryCredentialStore>();
};

}  // namespace quorlen::testing
