/*
 * Seals and unseals device tokens with one 32-byte key, kept as hex in the credential store and
 * cached in memory after first use. Both directions get it from seal_key, but only sealing may
 * create one; unsealing falls back to the stored text.
 */
#include "sync/token_seal.h"

#include <mutex>
#include <optional>

#include "keyring_store/credential_store.h"
#include "keyring_store/owned_accounts.h"
#include "sync/crypto.h"

namespace quorlen::sync {

namespace {

// Held through the store's read and write too, so two first callers cannot each make a key.
std::mutex g_key_mutex;
std::optional<std::string> g_key;  // the 32 raw key bytes

// Takes lower-case digits only: "a3" gives 10 * 16 + 3 = 163, "A3" fails.
Result<std::vector<unsigned char>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return fail("odd length");
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail("not hexadecimal");
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// `create`: make and store a key when the store holds none.
Result<std::string> seal_key(bool create) {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (g_key) return *g_key;
    auto& store = keyring_store::credential_store();
    // A store error returns here instead of counting as no key, which would let a fresh key
    // replace the held one.
    auto held = QTRY(store.get(keyring_store::kService, keyring_store::kSyncTokenSealKeyAccount));
    if (held) {
        auto bytes = from_hex(*held);
        if (bytes && bytes->size() == 32) {
            g_key = std::string(bytes->begin(), bytes->end());
            return *g_key;
        }
        if (!create) return fail("the stored seal key is unusable");
    }
    if (!create) return fail("no seal key");
    auto fresh = random_bytes(32);
    // Stored before it is cached, so no token is sealed under a key that could not be kept.
    QCHECK(store.set(keyring_store::kService, keyring_store::kSyncTokenSealKeyAccount, to_hex(fresh)));
    g_key = std::string(fresh.begin(), fresh.end());
    return *g_key;
}

}  // namespace

Result<std::string> seal_token(std::string_view token) {
    auto key = QTRY(seal_key(true));
    return seal_with_key(key, token);
}

std::string unseal_token(std::string_view stored) {
    auto key = seal_key(false);
    if (!key) return std::string(stored);
    auto plain = unseal_with_key(*key, stored);
    return plain ? *plain : std::string(stored);
}

void forget_seal_key() {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    g_key.reset();
}

}  // namespace quorlen::sync
