#pragma once
#include <string>
#include <string_view>

namespace quorlen {

// Random identifier (version 4), lower-case hyphenated text.
std::string uuid_v4();
// Time-ordered identifier (version 7); each one sorts after every earlier one of this process.
std::string uuid_v7();
// Name-based identifier (version 5) of `name` in the DNS namespace, as RFC 4122 makes it with
// SHA-1. The hash is computed here: these ids are made at every start, which must not load the
// cryptography library for them.
std::string uuid_v5_dns(std::string_view name);
// Fills a buffer from the system's cryptographic random source.
void random_bytes(unsigned char* out, std::size_t length);

}  // namespace quorlen
