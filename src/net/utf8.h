#pragma once
// Incremental UTF-8 decoding of bytes that arrive in pieces: a character whose bytes are split
// between two pieces comes out whole, and invalid sequences become U+FFFD.
#include <string>
#include <string_view>

namespace quorlen::net {

class Utf8Decoder {
public:
    // Appends the decoded text of `bytes` to `out`; an incomplete sequence at the end is kept
    // back for the next piece.
    void feed(std::string_view bytes, std::string& out);
    std::string feed(std::string_view bytes) {
        std::string out;
        feed(bytes, out);
        return out;
    }
    // Ends the input: bytes still held back become U+FFFD.
    void finish(std::string& out);
    bool has_pending() const { return !pending_.empty(); }

private:
    std::string pending_;
};

// Decodes a complete byte string, invalid sequences as U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// True when the text holds a control character (bytes 0-31 and 127; tab only when !allow_tab).
bool has_control_chars(std::string_view text, bool allow_tab);

}  // namespace quorlen::net
