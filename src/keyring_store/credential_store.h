#pragma once
// The operating system's credential store: one secret per (service, account). On Linux the
// Secret Service (libsecret); tests of other areas may install the in-memory store.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::keyring_store {

inline constexpr const char* kService = "quorlen";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when no such entry exists; an error for any other failure.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // false when there was no such entry.
    virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Keeps secrets in memory only; for tests of modules that are not about the store itself.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    Status set(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The process-wide store: the Secret Service unless another one was installed.
CredentialStore& credential_store();
// Installs a store for the rest of the process (tests); nullptr restores the Secret Service.
void install_credential_store(std::shared_ptr<CredentialStore> store);
// Changes each time a store is installed: what was learnt of the old one no longer holds.
std::uint64_t credential_store_generation();

}  // namespace quorlen::keyring_store
