#pragma once
// Device tokens at rest: sealed with AES-256-GCM under a key that the credential store keeps for
// the sync service, so that the database file alone does not reveal them.
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::sync {

// Fails when the credential store cannot keep the key: a token is then not stored at all.
Result<std::string> seal_token(std::string_view token);
// A stored value that does not unseal is the token itself (rows written before sealing).
std::string unseal_token(std::string_view stored);

// Forgets the key held in memory (tests that swap the credential store).
void forget_seal_key();

}  // namespace quorlen::sync
