#pragma once
// A credential store that counts its look-ups, and can play one that cannot be reached (no
// session bus): what the program asks of the store, not only what it answers.
#include <atomic>

#include "keyring_store/credential_store.h"

namespace quorlen::testing {

struct CountingCredentialStore final : keyring_store::CredentialStore {
    keyring_store::MemoryCredentialStore kept;
    std::atomic<bool> reachable{true};
    std::atomic<int> gets{0};

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        ++gets;
        if (!reachable) return fail("Cannot autolaunch D-Bus without X11 $DISPLAY");
        return kept.get(service, account);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        return kept.set(service, account, secret);
    }
    Result<bool> remove(std::string_view service, std::string_view account) override { return kept.remove(service, account); }
};

}  // namespace quorlen::testing
