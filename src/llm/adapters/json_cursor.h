#pragma once
// A forward-only reader for the small JSON records of a token stream, used before the strict
// reader: it accepts only a plain subset of JSON (keys without escapes, strings without \u
// escapes or control characters, short plain numbers, modest depth) and reports "not plain" for
// anything else, duplicate keys included. Whatever it accepts, the strict reader reads the same
// way, so a caller that falls back to the strict reader on "not plain" behaves exactly as if it
// used the strict reader alone, at a fraction of the cost for the common record.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlen::llm::adapters {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // True when only white space is left.
    bool at_end();
    bool peek_null();  // consumes `null` when it is next
    bool peek(char c);  // the next non-blank character, not consumed

    // Walks the members of an object: call begin_object, then next_member until it answers false.
    // next_member gives the key and leaves the cursor on the value, which the caller must read or skip.
    bool begin_object();
    bool next_member(std::string_view& key, bool& ok);
    bool begin_array();
    bool next_element(bool& ok);

    bool read_string(std::string& out);
    bool read_u32(std::uint32_t& out);
    bool skip_value(int depth = 0);

private:
    void skip_ws();
    bool read_raw_string(std::string_view& raw, bool& escaped);
    bool skip_number();
    bool literal(std::string_view word);

    bool open_level();
    bool next_item(char close, bool& ok);

    // Open objects and arrays, with the keys each object has shown so far, in fixed storage: a
    // record needs no allocation, and one too deep or with too many keys is simply not plain.
    static constexpr int kMaxDepth = 16;
    static constexpr int kMaxKeys = 64;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    int key_count_ = 0;
    bool first_[kMaxDepth + 1] = {};
    int keys_from_[kMaxDepth + 1] = {};
    std::string_view keys_[kMaxKeys];
};

}  // namespace quorlen::llm::adapters
