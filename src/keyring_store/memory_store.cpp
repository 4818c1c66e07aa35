/*
 * Keeps the secrets in one map keyed by (service, account), with the mutex held through each call;
 * get hands out a copy, so a later set or remove does not touch it.
 */
#include "keyring_store/credential_store.h"

namespace quorlen::keyring_store {

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service, std::string_view account) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::set(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty secret still makes an entry, which get returns as an empty string, not nullopt.
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase({std::string(service), std::string(account)}) > 0;
}

}  // namespace quorlen::keyring_store
