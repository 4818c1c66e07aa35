#include "sync/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/base64.h"
#include "core/uuid.h"

namespace quorlen::sync {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return to_hex(std::vector<unsigned char>(digest.begin(), digest.end()));
}

std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message) {
    std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac.data(), &length);
    mac.resize(length);
    return mac;
}

bool equal_constant_time(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kernel's generator, as everywhere in the program: the TLS library's would load its
// providers at start (the device identity is made then) for a few bytes.
std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> out(count);
    quorlen::random_bytes(out.data(), count);
    return out;
}

std::uint32_t random_u32() {
    auto b = random_bytes(4);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::string to_hex(const std::vector<unsigned char>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Result<std::string> seal_with_key(std::string_view key, std::string_view plain) {
    if (key.size() != 32) return fail("seal key must be 32 bytes");
    auto nonce = random_bytes(kNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cipher context");
    std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return fail("encrypt");
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail) != 1) return fail("encrypt");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) != 1)
        return fail("encrypt tag");
    return base64_encode(out);
}

Result<std::string> unseal_with_key(std::string_view key, std::string_view sealed) {
    if (key.size() != 32) return fail("seal key must be 32 bytes");
    auto bytes = QTRY(base64_decode_strict(sealed));
    if (bytes.size() < kNonceSize + kTagSize) return fail("sealed value too short");
    std::size_t body = bytes.size() - kNonceSize - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cipher context");
    std::string plain(body, '\0');
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           bytes.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes.data() + kNonceSize,
                          static_cast<int>(body)) != 1)
        return fail("decrypt");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes.data() + kNonceSize + body) != 1)
        return fail("decrypt tag");
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1)
        return fail("sealed value does not authenticate");
    return plain;
}

}  // namespace quorlen::sync
