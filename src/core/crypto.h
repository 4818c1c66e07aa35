#pragma once
// SHA-256, HMAC-SHA-256 and the AES-256-GCM functions of OpenSSL's libcrypto, which is opened on
// first use: it is one of the larger libraries, and a start that needs none of it never loads
// it. When it cannot be loaded (a broken installation) these functions throw
// std::runtime_error("libcrypto cannot be loaded: ...").
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::crypto {

// The libcrypto functions the program calls, resolved once.
struct Library {
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_sha256) sha256;
    decltype(&::HMAC) hmac;
    decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
    decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
    decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
    decltype(&::EVP_aes_256_gcm) aes_256_gcm;
    decltype(&::EVP_EncryptInit_ex) encrypt_init;
    decltype(&::EVP_EncryptUpdate) encrypt_update;
    decltype(&::EVP_EncryptFinal_ex) encrypt_final;
    decltype(&::EVP_DecryptInit_ex) decrypt_init;
    decltype(&::EVP_DecryptUpdate) decrypt_update;
    decltype(&::EVP_DecryptFinal_ex) decrypt_final;
};

// Loads libcrypto the first time (thread-safe); throws when it cannot.
const Library& library();

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 of data that arrives in pieces (a file read in blocks).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    Sha256Digest finish();

private:
    EVP_MD_CTX* ctx_;
};

std::vector<unsigned char> hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal.
std::string to_hex(std::span<const unsigned char> bytes);

// True when both byte strings are equal, in time that depends on their length only.
bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b);
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quorlen::crypto
