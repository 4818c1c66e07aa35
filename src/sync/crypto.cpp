/*
 * Supplies random bytes and seals short texts so that changes to them are detected. Sealing and
 * unsealing share one byte layout, nonce first, then ciphertext, then tag, and must change
 * together or stored values can't be opened. Both reach the cipher functions through
 * crypto::library() and report failures as results. The functions keep no state between calls.
 */
#include "sync/crypto.h"

#include <array>
#include <cstdlib>
#include <memory>

#include "core/base64.h"
#include "core/uuid.h"

namespace quorlen::sync {

namespace {

// The default nonce length for GCM, which is why neither direction sets a length on the context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Frees the context on every return path, including the early failures.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { crypto::library().cipher_ctx_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

// The kernel's generator, as everywhere in the program: the TLS library's would load its
// providers at start (the device identity is made then) for a few bytes.
std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> out(count);
    quorlen::random_bytes(out.data(), count);
    return out;
}

// Joins the bytes with the first as the highest: 1, 2, 3, 4 gives 0x01020304.
std::uint32_t random_u32() {
    auto b = random_bytes(4);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

Result<std::string> seal_with_key(std::string_view key, std::string_view plain) {
    if (key.size() != 32) return fail("seal key must be 32 bytes");
    // A fresh nonce for each call, since repeating one under the same key breaks GCM. Sealing the
    // same text twice therefore gives different results.
    auto nonce = random_bytes(kNonceSize);
    const crypto::Library& c = crypto::library();
    CipherCtx ctx(c.cipher_ctx_new());
    if (!ctx) return fail("cipher context");
    // A 5-byte text takes 12 + 5 + 16 = 33 bytes, or 44 characters in Base64.
    std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int len = 0;
    if (c.encrypt_init(ctx.get(), c.aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce.data()) != 1 ||
        c.encrypt_update(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return fail("encrypt");
    int tail = 0;
    // GCM adds no bytes here, but this step completes the tag, so it must come before the tag is
    // read.
    if (c.encrypt_final(ctx.get(), out.data() + kNonceSize + len, &tail) != 1) return fail("encrypt");
    if (c.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) != 1)
        return fail("encrypt tag");
    return base64_encode(out);
}

Result<std::string> unseal_with_key(std::string_view key, std::string_view sealed) {
    if (key.size() != 32) return fail("seal key must be 32 bytes");
    auto bytes = QTRY(base64_decode_strict(sealed));
    // Exactly 28 bytes is valid and holds an empty text. Anything shorter would make the unsigned
    // subtraction below wrap around.
    if (bytes.size() < kNonceSize + kTagSize) return fail("sealed value too short");
    std::size_t body = bytes.size() - kNonceSize - kTagSize;
    const crypto::Library& c = crypto::library();
    CipherCtx ctx(c.cipher_ctx_new());
    if (!ctx) return fail("cipher context");
    std::string plain(body, '\0');
    int len = 0;
    if (c.decrypt_init(ctx.get(), c.aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           bytes.data()) != 1 ||
        c.decrypt_update(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes.data() + kNonceSize,
                          static_cast<int>(body)) != 1)
        return fail("decrypt");
    // The expected tag must be set before the final step, which compares against it.
    if (c.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes.data() + kNonceSize + body) != 1)
        return fail("decrypt tag");
    int tail = 0;
    // Until this succeeds the decrypted bytes are unproven, so they are returned only afterwards.
    // A wrong key or an altered byte ends here.
    if (c.decrypt_final(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1)
        return fail("sealed value does not authenticate");
    return plain;
}

}  // namespace quorlen::sync
