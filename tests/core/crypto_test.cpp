// Digests against published values: the program's own SHA-1 of name-based ids (every padding
// case of its one- and two-block inputs) and libcrypto opened on first use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/uuid.h"

using namespace quorlen;

TEST(NameBasedUuid, MatchesTheStandardValues) {
    // The name follows a 16-byte namespace: 39 and 40 characters sit on either side of the last
    // length that still fits the first block with its padding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {"", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        {std::string(39, 'a'), "5824f981-4282-59d4-9716-acb6d741350e"},
        {std::string(40, 'a'), "39f39c20-db47-5131-8879-62f8f67f9014"},
        {std::string(48, 'a'), "7280cc42-274a-5c4a-91fc-ae23f853eeb7"},
        {std::string(200, 'z'), "157571a7-10c7-5d89-ac39-b7a9560e7fc8"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(uuid_v5_dns(name), expected) << name.size();
}

TEST(Crypto, DigestsAndMacsMatchPublishedVectors) {
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The same digest when the data arrives in pieces.
    const std::string text(100000, 'q');
    crypto::Sha256 pieces;
    for (std::size_t at = 0; at < text.size(); at += 7777) pieces.update(text.data() + at, std::min<std::size_t>(7777, text.size() - at));
    EXPECT_EQ(pieces.finish(), crypto::sha256(text));

    // RFC 4231, test case 1.
    EXPECT_EQ(crypto::to_hex(crypto::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Crypto, ConstantTimeEquality) {
    EXPECT_TRUE(crypto::equal_constant_time("token", "token"));
    EXPECT_TRUE(crypto::equal_constant_time("", ""));
    EXPECT_FALSE(crypto::equal_constant_time("token", "tokeN"));
    EXPECT_FALSE(crypto::equal_constant_time("token", "token2"));
    EXPECT_FALSE(crypto::equal_constant_time("Token", "token"));
}
