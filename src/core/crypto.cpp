/*
 * Wraps hashing, message authentication and byte comparison around a function table filled from
 * libcrypto at run time. The hashing and HMAC functions get the table from library(), which loads
 * it on its first call. Sha256 holds one digest context for its lifetime and expects its update
 * calls to be followed by a single finish. to_hex and equal_constant_time are plain byte loops
 * that do not touch the library.
 */
#include "core/crypto.h"

#include <stdexcept>

#include "core/shared_library.h"

namespace quorlen::crypto {

namespace {

LoadedLibrary<Library> load() {
    LoadedLibrary<Library> l;
    void* handle = open_shared_library("libcrypto.so.3", l.error);
    if (!handle) return l;
    auto& c = l.table;
// The # operator turns the symbol into the name to look up, so a new function needs a field in
// Library and one line here.
#define QUORLEN_CRYPTO_FN(member, symbol) resolve_function(handle, "libcrypto", #symbol, c.member, l.error)
    QUORLEN_CRYPTO_FN(md_ctx_new, EVP_MD_CTX_new);
    QUORLEN_CRYPTO_FN(md_ctx_free, EVP_MD_CTX_free);
    QUORLEN_CRYPTO_FN(digest_init, EVP_DigestInit_ex);
    QUORLEN_CRYPTO_FN(digest_update, EVP_DigestUpdate);
    QUORLEN_CRYPTO_FN(digest_final, EVP_DigestFinal_ex);
    QUORLEN_CRYPTO_FN(digest, EVP_Digest);
    QUORLEN_CRYPTO_FN(sha256, EVP_sha256);
    QUORLEN_CRYPTO_FN(hmac, HMAC);
    QUORLEN_CRYPTO_FN(cipher_ctx_new, EVP_CIPHER_CTX_new);
    QUORLEN_CRYPTO_FN(cipher_ctx_free, EVP_CIPHER_CTX_free);
    QUORLEN_CRYPTO_FN(cipher_ctx_ctrl, EVP_CIPHER_CTX_ctrl);
    QUORLEN_CRYPTO_FN(aes_256_gcm, EVP_aes_256_gcm);
    QUORLEN_CRYPTO_FN(encrypt_init, EVP_EncryptInit_ex);
    QUORLEN_CRYPTO_FN(encrypt_update, EVP_EncryptUpdate);
    QUORLEN_CRYPTO_FN(encrypt_final, EVP_EncryptFinal_ex);
    QUORLEN_CRYPTO_FN(decrypt_init, EVP_DecryptInit_ex);
    QUORLEN_CRYPTO_FN(decrypt_update, EVP_DecryptUpdate);
    QUORLEN_CRYPTO_FN(decrypt_final, EVP_DecryptFinal_ex);
#undef QUORLEN_CRYPTO_FN
    return l;
}

}  // namespace

const Library& library() {
    // A load error is stored rather than thrown inside the initialiser, so a failure is remembered
    // too: later calls throw the same text without trying again.
    static const auto loaded = load();  // thread-safe, once
    if (!loaded.error.empty()) throw std::runtime_error("libcrypto cannot be loaded: " + loaded.error);
    return loaded.table;
}

Sha256Digest sha256(std::string_view data) {
    const Library& c = library();
    Sha256Digest out{};
    unsigned int length = 0;
    if (c.digest(data.data(), data.size(), out.data(), &length, c.sha256(), nullptr) != 1 || length != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Sha256::Sha256() : ctx_(nullptr) {
    const Library& c = library();
    ctx_ = c.md_ctx_new();
    if (!ctx_ || c.digest_init(ctx_, c.sha256(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        if (ctx_) c.md_ctx_free(ctx_);
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256::~Sha256() {
    if (ctx_) library().md_ctx_free(ctx_);
}

void Sha256::update(const void* data, std::size_t size) {
    if (library().digest_update(ctx_, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

// Finalising ends the context and nothing here starts it again, so update and finish must not be
// called afterwards.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    if (library().digest_final(ctx_, out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message) {
    const Library& c = library();
    // The buffer has room for the largest digest and is cut below to the length written, 32 bytes
    // for SHA-256.
    std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!c.hmac(c.sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length))
        throw std::runtime_error("HMAC-SHA-256 failed");
    mac.resize(length);
    return mac;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first, and a leading zero is kept: 0x0a gives 0a.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    if (a.size() != b.size()) return false;
    // Every byte is read whatever the first difference; volatile keeps the loop from being cut short.
    volatile unsigned char diff = 0;
    // XOR leaves zero only for equal bytes and OR keeps every difference: 0x41 against 0x43 sets
    // bit 1 for good.
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    return equal_constant_time(std::span(reinterpret_cast<const unsigned char*>(a.data()), a.size()),
                               std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
}

}  // namespace quorlen::crypto
