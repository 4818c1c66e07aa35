/*
 * Walks JSON text in place with one pointer that moves forward and never goes back. begin_object
 * and begin_array open a level, next_member and next_element step through it, and next_item closes
 * it at the matching bracket. The open levels share one stack of keys, which is how duplicate
 * names are found without allocation. A false that isn't a clean close means "not plain" and can
 * leave the pointer partway through a value, so the caller then has to drop the cursor and start
 * over with another reader.
 */
#include "llm/adapters/json_cursor.h"

#include <algorithm>

namespace quorlen::llm::adapters {
namespace {
// Counts characters, so the sign and the point use up part of it: "-1234567890.123" is exactly 15
// and passes, one more digit does not.
constexpr std::ptrdiff_t kMaxNumberLength = 15;
}  // namespace

// Steps past the bracket before it checks the depth. Level 0 stands for "outside any container",
// so depth_ runs from 0 to 16 and the arrays need their extra slot; a 17th nested bracket is
// refused.
bool JsonCursor::open_level() {
    ++p_;
    if (depth_ == kMaxDepth) return false;
    ++depth_;
    first_[depth_] = true;
    // The new level's keys start at the current top of the shared stack, which lets next_item drop
    // just these when the level closes.
    keys_from_[depth_] = key_count_;
    return true;
}

void JsonCursor::skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool JsonCursor::at_end() {
    skip_ws();
    return p_ == end_;
}

bool JsonCursor::peek(char c) {
    skip_ws();
    return p_ < end_ && *p_ == c;
}

// Does not look at what follows the word. "nullx" matches here, and the stray x is refused by the
// next step, which wants a comma, a closing bracket or the end.
bool JsonCursor::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

// On false only white space has been passed, so the caller can still read the value as another
// type.
bool JsonCursor::peek_null() {
    skip_ws();
    return literal("null");
}

bool JsonCursor::begin_object() {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    return open_level();
}

// The step between the items of an open object or array: true with the cursor on the next item
// (past its comma); false at the closing `close` (consumed, `ok` set) or at anything not plain.
bool JsonCursor::next_item(char close, bool& ok) {
    ok = false;
    skip_ws();
    if (p_ == end_) return false;
    if (*p_ == close) {
        ++p_;
        // Forgets the keys of the closed level: with 2 outer and 3 inner keys the count goes from
        // 5 back to 2, and a sibling object may use the inner names again.
        key_count_ = keys_from_[depth_];
        --depth_;
        ok = true;
        return false;
    }
    // The first item takes no comma. In "[,1]" the comma is therefore left for the value reader,
    // which refuses it, and in "[1,]" the value reader meets the bracket and refuses that.
    if (!first_[depth_]) {
        if (*p_ != ',') return false;
        ++p_;
    }
    first_[depth_] = false;
    return true;
}

// The key is a view into the text, so it is valid only while that text lives.
bool JsonCursor::next_member(std::string_view& key, bool& ok) {
    if (!next_item('}', ok)) return false;
    skip_ws();
    bool escaped = false;
    // next_item has left `ok` false, so each early return from here reports "not plain". Keys with
    // escapes are refused because the duplicate check compares raw text and would take "a\/b" and
    // "a/b" for different names.
    if (!read_raw_string(key, escaped) || escaped) return false;
    const auto* from = keys_ + keys_from_[depth_];
    const auto* to = keys_ + key_count_;
    // The limit of 64 covers the keys of all open objects together, not of one object.
    if (std::find(from, to, key) != to || key_count_ == kMaxKeys) return false;
    keys_[key_count_++] = key;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    ok = true;
    return true;
}

bool JsonCursor::begin_array() {
    skip_ws();
    if (p_ == end_ || *p_ != '[') return false;
    return open_level();
}

bool JsonCursor::next_element(bool& ok) {
    if (!next_item(']', ok)) return false;
    // next_item answers true with `ok` still false; after the loop `ok` then tells a closed array
    // from a broken one.
    ok = true;
    return true;
}

// The text between the quotes as it stands; `escaped` tells whether it holds a backslash.
bool JsonCursor::read_raw_string(std::string_view& raw, bool& escaped) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    escaped = false;
    while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            escaped = true;
            if (p_ + 1 >= end_) return false;
            char e = p_[1];
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return false;
            p_ += 2;
            continue;
        }
        if (c >= 0x80) {
            // Only sequences the strict reader takes as they stand: a lead byte and its continuations.
            int extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
            // Makes sure the continuation bytes lie inside the text before they are read. A lead
            // byte of 0xE2 gives extra = 2, so at least three bytes must be left.
            if (extra < 0 || end_ - p_ <= extra) return false;
            for (int i = 1; i <= extra; ++i)
                if ((static_cast<unsigned char>(p_[i]) & 0xC0) != 0x80) return false;
            p_ += extra + 1;
            continue;
        }
        ++p_;
    }
    return false;
}

bool JsonCursor::read_string(std::string& out) {
    skip_ws();
    std::string_view raw;
    bool escaped = false;
    if (!read_raw_string(raw, escaped)) return false;
    if (!escaped) {
        out.assign(raw);
        return true;
    }
    out.clear();
    // Each escape shrinks from two characters to one, so the raw length is enough room.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // The step to the next character can't run off the end: read_raw_string accepts a
        // backslash only with one of its eight letters after it.
        switch (raw[++i]) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            default: out.push_back(raw[i]); break;  // the quote, backslash or slash itself
        }
    }
    return true;
}

bool JsonCursor::skip_number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero stands alone. For "012" the cursor stops before the 1, which the caller's
    // next step refuses.
    if (*p_ == '0') ++p_;
    else
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Exponents and long numbers are where readers differ (range, rounding): not plain.
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - start <= kMaxNumberLength;
}

// Reads at most 11 digits, which can't overflow the 64-bit sum, and then refuses more than 10.
// 4294967295 passes, 4294967296 fails on its value, and "07", "-1" and "1.0" are not plain. `out`
// is written only on success.
bool JsonCursor::read_u32(std::uint32_t& out) {
    skip_ws();
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 11) value = value * 10 + static_cast<unsigned>(*p_++ - '0');
    const auto digits = p_ - start;
    if (digits == 0 || digits > 10 || (digits > 1 && *start == '0') || value > UINT32_MAX) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Checks a value that nobody wants by the same rules as one that is read, so a duplicate key deep
// inside it still makes the record not plain. It calls itself once per nested level, and
// open_level's limit bounds that.
bool JsonCursor::skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
        case '"': {
            std::string_view raw;
            bool escaped = false;
            return read_raw_string(raw, escaped);
        }
        case '{': {
            if (!begin_object()) return false;
            std::string_view key;
            bool ok = true;
            while (next_member(key, ok))
                if (!skip_value(depth + 1)) return false;
            return ok;
        }
        case '[': {
            if (!begin_array()) return false;
            bool ok = true;
            while (next_element(ok))
                if (!skip_value(depth + 1)) return false;
            return ok;
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return skip_number();
    }
}

}  // namespace quorlen::llm::adapters
