#pragma once
#include <string>

namespace quorlen {

// Random identifier (version 4), lower-case hyphenated text.
std::string uuid_v4();
// Time-ordered identifier (version 7); each one sorts after every earlier one of this process.
std::string uuid_v7();
// Fills a buffer from the system's cryptographic random source.
void random_bytes(unsigned char* out, std::size_t length);

}  // namespace quorlen
