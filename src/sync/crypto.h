#pragma once
// The cryptography of the sync protocol: digests and MACs of the request signatures, the strict
// Base64 the signatures travel in, random codes and tokens, and the sealing of tokens at rest.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/result.h"

namespace quorlen::sync {

using quorlen::crypto::equal_constant_time;
using quorlen::crypto::hmac_sha256;
using quorlen::crypto::sha256_hex;
using quorlen::crypto::to_hex;

// Signatures and sealed tokens travel in strict Base64: one value, one spelling.
using quorlen::base64_decode_strict;
using quorlen::base64_encode;

// From the operating system's secure generator; aborts the process when it cannot deliver,
// because every caller would otherwise hand out a guessable secret.
std::vector<unsigned char> random_bytes(std::size_t count);
std::uint32_t random_u32();

// AES-256-GCM under a 32-byte key: nonce, ciphertext and tag as one Base64 text.
Result<std::string> seal_with_key(std::string_view key, std::string_view plain);
Result<std::string> unseal_with_key(std::string_view key, std::string_view sealed);

}  // namespace quorlen::sync
