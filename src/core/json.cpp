/*
 * Turns Json values into text and text into Json values, and adds a few helpers on top of both.
 * Writing goes through write_value, which walks the value recursively and hands strings to
 * write_string and floating-point numbers to shortest and layout_float. Reading goes through
 * Reader, a single pass over the text that keeps offset, line and column together, so that an
 * error can name its place. Both parse functions use that same Reader and differ only in the
 * options they pass. Selected arrays of small integers may be held as binary values, and the
 * writer prints those as arrays again.
 */
#include "core/json.h"
#include "core/json_strict.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/utf8.h"

namespace quorlen {
namespace {

// What follows the backslash when a byte is escaped: 'u' for the \u00XX form, 0 when the byte is
// written as it is.
constexpr std::array<char, 256> kEscapes = [] {
    // Zero means that the byte is copied unchanged, which also covers 0x7F and the bytes of
    // multi-byte UTF-8. The loop has to run before the single assignments: \b, \t, \n, \f and \r
    // lie below 0x20 and replace the 'u' it puts there.
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

// What escaping adds to a string's length.
std::size_t escape_extra(std::string_view s) {
    std::size_t extra = 0;
    for (const char ch : s) {
        const char e = kEscapes[static_cast<unsigned char>(ch)];
        extra += e == 0 ? 0 : e == 'u' ? 5 : 1;
    }
    return extra;
}

// Answers carry long stored texts, often JSON documents full of quotes: the escaped length is
// counted first so the output grows once, and runs that need no escape are copied whole.
void write_string(std::string& out, std::string_view s) {
    // `s` must not view `out` itself: growing `out` may move its buffer before `s` is read. For
    // the three bytes a"b the extra is 1, so 3 + 1 + 2 = 6 bytes are added, the 2 being the
    // surrounding quotes.
    const std::size_t extra = escape_extra(s);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + s.size() + extra + 2, [&](char* p, std::size_t) {
        char* w = p + at;
        *w++ = '"';
        // `run` is the start of the bytes not copied yet. With no extra length the loop is skipped
        // and the copy after it takes the whole string at once.
        std::size_t run = 0;
        for (std::size_t i = 0; extra != 0 && i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            const char e = kEscapes[c];
            if (e == 0) continue;
            std::memcpy(w, s.data() + run, i - run);
            w += i - run;
            // The escaped byte itself is left out of the next run, since its escape stands in for
            // it.
            run = i + 1;
            *w++ = '\\';
            *w++ = e;
            if (e == 'u') {
                static constexpr char kHex[] = "0123456789abcdef";
                *w++ = '0';
                *w++ = '0';
                *w++ = kHex[c >> 4];
                *w++ = kHex[c & 0xf];
            }
        }
        std::memcpy(w, s.data() + run, s.size() - run);
        w += s.size() - run;
        *w++ = '"';
        // The string's new length, counted from the start of the buffer, so the text that was
        // there before the call is kept.
        return static_cast<std::size_t>(w - p);
    });
}

// Lays out shortest digits with the same rules as the common Rust float printer (ryu):
// plain decimals while the decimal point lies within 16 digits, else an exponent.
std::string layout_float(std::string_view digits, int exp10_of_first_digit, bool negative) {
    // `digits` holds the significant digits without a point, and the exponent belongs to the first
    // of them. Digits 15 with exponent 0 give 1.5, with exponent 3 they give 1500.0, and with
    // exponent 20 they give 1.5e20.
    std::string out;
    if (negative) out.push_back('-');
    const int length = static_cast<int>(digits.size());
    const int kk = exp10_of_first_digit + 1;  // position of the decimal point
    // When not negative, the number of zeros to add after the digits; when negative, its size is
    // the number of digits that belong after the point.
    const int k = kk - length;
    // A whole number still gets ".0", so that it reads back as a floating-point number and not as
    // an integer. Digit 1 with exponent 15 has kk = 16 and is the longest plain form; exponent 16
    // goes to the last branch.
    if (k >= 0 && kk <= 16) {
        out.append(digits);
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits.substr(0, kk));
        out.push_back('.');
        out.append(digits.substr(kk));
    } else if (kk > -5 && kk <= 0) {
        // Digit 5 with exponent -5 has kk = -4 and gives 0.00005; with exponent -6, kk is -5 and
        // the last branch writes 5e-6.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// Lets std::to_chars find the fewest digits that read back as the same value, then takes its
// scientific form apart for layout_float. 0.00015 comes as 1.5e-04, which becomes digits 15 and
// exponent -4, and is laid out as 0.00015.
template <class F>
std::string shortest(F value) {
    // JSON has no text for NaN or the infinities, so they become null and do not read back as
    // numbers.
    if (!std::isfinite(value)) return "null";
    // Zero is handled before the whole-value path, where the cast to an integer would lose the
    // sign of -0.0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Whole values (positions and sizes, mostly) are their integer and ".0".
    if (std::abs(value) < F(1e15) && value == std::trunc(value)) {
        // The value is below 1e15 in size here, so the cast to int64 is exact and the text has at
        // most 15 digits and a sign.
        char whole[24];
        auto end = std::to_chars(whole, whole + sizeof whole, static_cast<std::int64_t>(value)).ptr;
        std::string out(whole, end);
        out += ".0";
        return out;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    // The exponent comes with a sign and at least two digits, as in e+20 or e-04, and atoi accepts
    // both signs. The copy into a string gives atoi the terminating zero that the view lacks.
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // Without its point the mantissa is a plain row of digits, the form layout_float expects;
    // zeros at the end carry no value, but one digit must remain.
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return layout_float(digits, exponent, negative);
}

// At least the compact text's length (a number counts as its longest form), so that a large
// answer is written into one buffer instead of one that keeps moving as it grows.
std::size_t compact_size_bound(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            return s.size() + escape_extra(s) + 2;
        }
        case Json::value_t::array: {
            // Two brackets and one comma per element, which is one comma more than a filled array
            // needs.
            std::size_t n = 2 + v.size();
            for (const auto& item : v) n += compact_size_bound(item);
            return n;
        }
        case Json::value_t::object: {
            // Two braces and one comma per member; the 3 added for each member below is the key's
            // two quotes and its colon.
            std::size_t n = 2 + v.size();
            for (auto it = v.begin(); it != v.end(); ++it)
                n += it.key().size() + escape_extra(it.key()) + 3 + compact_size_bound(it.value());
            return n;
        }
        default: return 32;
    }
}

// 24 bytes hold any 64-bit integer: the longest, such as -9223372036854775808, takes 20
// characters. The result of to_chars is therefore used without an error check.
template <class Integer>
void append_integer(std::string& out, Integer value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

// Appends `v` to `out` and calls itself for each element or member. `depth` is the level of `v`
// itself and matters only for the indentation: children go one level deeper and the closing
// bracket returns to `depth`. Empty containers stay on one line even in pretty form.
void write_value(std::string& out, const Json& v, bool pretty, int depth) {
    // Starts a line at level `d`, two spaces per level, so an element of an array inside the root
    // object is indented by four.
    auto newline = [&](int d) {
        out.push_back('\n');
        out.append(static_cast<size_t>(d) * 2, ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
        // Kept apart from the signed case so that values above 9223372036854775807 are printed
        // unchanged.
        case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += shortest(v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(depth + 1);
                write_value(out, item, pretty, depth + 1);
            }
            if (pretty) newline(depth);
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(depth + 1);
                write_string(out, it.key());
                out += pretty ? ": " : ":";
                write_value(out, it.value(), pretty, depth + 1);
            }
            if (pretty) newline(depth);
            out.push_back('}');
            break;
        }
        case Json::value_t::binary: {
            // Bytes read from an array of integers are written as that array.
            const auto& bytes = v.get_binary();
            if (bytes.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const std::uint8_t b : bytes) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(depth + 1);
                // A byte has at most three digits, so four characters are enough. to_chars takes
                // uint8_t as a number: 65 is written as 65, not as the letter A.
                char digits[4];
                auto end = std::to_chars(digits, digits + sizeof digits, b).ptr;
                out.append(digits, end);
            }
            if (pretty) newline(depth);
            out.push_back(']');
            break;
        }
        case Json::value_t::discarded: out += "null"; break;
    }
}

// A recursive descent parser for one document: read_value picks the reader by the first character,
// and the array and object readers call it back for their contents. Methods take over with pos_ on
// the first unread byte and leave it just past what they consumed. `text_` is only a view, so the
// text must outlive the Reader.
class Reader {
public:
    Reader(std::string_view text, const StrictJsonOptions& options) : text_(text), options_(options) {}

    Result<Json> read_document() {
        // The mark is consumed like other text, so columns on the first line count its three
        // bytes.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
            if (!options_.base.allow_bom) return error("byte-order mark is not allowed");
            advance(3);
        }
        skip_ws();
        Json value;
        // With no holder name set, the root object is itself the one whose members may be read as
        // bytes; otherwise read_object looks for the root member of that name.
        if (auto r = read_value(value, 0, options_.base.byte_members_of.empty()); !r) return fail(r.error());
        skip_ws();
        if (pos_ < text_.size()) {
            advance();  // the position names the first character after the value
            return error("trailing characters");
        }
        return value;
    }

private:
    // Bounds the recursion, and with it the stack used by nested input, even when max_nesting is
    // 0. The root has depth 0.
    static constexpr int kMaxDepth = 512;

    std::string_view text_;
    StrictJsonOptions options_;
    size_t pos_ = 0;
    // Lines count from 1. The column is the number of bytes consumed on the current line, so once
    // a character has been consumed it is that character's position counted from 1.
    size_t line_ = 1;
    size_t column_ = 0;

    // Names the last byte consumed. Callers that blame a character therefore advance over it
    // first: for the text x, read_value consumes it and reports column 1.
    std::unexpected<std::string> error(const std::string& what) const {
        return fail(what + " at line " + std::to_string(line_) + " column " + std::to_string(column_));
    }

    // Stops at the end of the text even when `n` is larger, so pos_ never passes text_.size().
    // Columns count bytes: a two-byte UTF-8 character moves the column by two.
    void advance(size_t n = 1) {
        for (size_t i = 0; i < n && pos_ < text_.size(); ++i, ++pos_) {
            if (text_[pos_] == '\n') {
                ++line_;
                column_ = 0;
            } else {
                ++column_;
            }
        }
    }

    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Checks only the word itself. In nulx the x is consumed and named as column 4, while in nullx
    // the word matches and the caller then stumbles over the x.
    Status expect_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) return error("EOF while parsing a value");
            if (peek() != c) {
                advance();
                return error("expected ident");
            }
            advance();
        }
        return {};
    }

    // `byte_holder`: the value, if an object, is the one whose members may be read as bytes.
    Status read_value(Json& out, int depth, bool byte_holder = false) {
        if (depth > kMaxDepth) return error("recursion limit exceeded");
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        char c = peek();
        switch (c) {
            case 'n': QCHECK(expect_word("null")); out = nullptr; return {};
            case 't': QCHECK(expect_word("true")); out = true; return {};
            case 'f': QCHECK(expect_word("false")); out = false; return {};
            case '"': {
                std::string s;
                QCHECK(read_string(s));
                out = std::move(s);
                return {};
            }
            case '[': return read_array(out, depth);
            case '{': return read_object(out, depth, byte_holder);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
                advance();
                return error("expected value");
        }
    }

    // The caller's own limit, used when max_nesting is above 0. The container being opened counts
    // too: with max_nesting 3, depths 0 and 1 pass and the container at depth 2 is refused.
    Status enter_container(int depth) {
        if (options_.max_nesting > 0 && depth + 1 >= options_.max_nesting) return error("recursion limit exceeded");
        return {};
    }

    void note_end(const Json& container) {
        if (options_.positions) (*options_.positions)[json_container_key(container)] = {line_, column_};
    }

    Status read_array(Json& out, int depth) {
        QCHECK(enter_container(depth));
        advance();  // [
        out = Json::array();
        skip_ws();
        if (!at_end() && peek() == ']') {
            advance();
            note_end(out);
            return {};
        }
        while (true) {
            Json item;
            // The byte_holder flag is left off, so objects inside an array never have members read
            // as bytes.
            QCHECK(read_value(item, depth + 1));
            out.push_back(std::move(item));
            skip_ws();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_ws();
                // Caught here because read_value would report only "expected value". For [1,] the
                // error names the bracket, column 4.
                if (!at_end() && peek() == ']') {
                    advance();
                    return error("trailing comma");
                }
                continue;
            }
            if (peek() == ']') {
                advance();
                note_end(out);
                return {};
            }
            advance();
            return error("expected `,` or `]`");
        }
    }

    Status read_object(Json& out, int depth, bool byte_holder) {
        QCHECK(enter_container(depth));
        advance();  // {
        out = Json::object();
        skip_ws();
        if (!at_end() && peek() == '}') {
            advance();
            note_end(out);
            return {};
        }
        while (true) {
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                return error("key must be a string");
            }
            std::string key;
            QCHECK(read_string(key));
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return error("expected `:`");
            }
            advance();
            // Only the holder object's listed members try the byte form. The depth test lets just
            // a direct member of the root become the holder, so an object of the same name deeper
            // down is read as usual.
            Json value;
            if (byte_holder && is_byte_member(key))
                QCHECK(read_byte_member(value, depth + 1));
            else
                QCHECK(read_value(value, depth + 1, depth == 0 && is_byte_holder(key)));
            // Looked up after the value has been read, so the error's position is the end of the
            // second value: column 12 for {"a":1,"a":2}. unique_root_key is refused twice at the
            // root even where duplicates are allowed.
            if (out.contains(key)) {
                if (!options_.base.allow_duplicate_keys || (depth == 0 && !options_.unique_root_key.empty() &&
                                                        key == options_.unique_root_key))
                    return error("duplicate field `" + key + "`");
                // Where duplicates are allowed, the last value wins.
                out[key] = std::move(value);
            } else {
                out.emplace(std::move(key), std::move(value));
            }
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (!at_end() && peek() == '}') {
                    advance();
                    return error("trailing comma");
                }
                continue;
            }
            if (peek() == '}') {
                advance();
                note_end(out);
                return {};
            }
            advance();
            return error("expected `,` or `}`");
        }
    }

    // An empty setting means that the root is the holder, so then no member may match, not even
    // one whose key is empty.
    bool is_byte_holder(std::string_view key) const {
        return !options_.base.byte_members_of.empty() && key == options_.base.byte_members_of;
    }

    bool is_byte_member(std::string_view key) const {
        const auto& names = options_.base.byte_members;
        return std::find(names.begin(), names.end(), key) != names.end();
    }

    // Tries the byte form and otherwise falls back to read_value. A depth or nesting failure is
    // dropped here on purpose, because read_value meets the same limit again and reports it. White
    // space skipped before the attempt does no harm, as read_value would skip it too.
    Status read_byte_member(Json& out, int depth) {
        if (depth <= kMaxDepth) {
            skip_ws();
            if (!at_end() && peek() == '[' && enter_container(depth) && read_byte_array(out)) return {};
        }
        return read_value(out, depth);
    }

    // Reads `[` integers 0..255 `]` straight into bytes, with no Json value per element. At
    // anything else it returns false having consumed nothing, and the usual reader then reads
    // the value from its start, reporting whatever is wrong with it where it is.
    bool read_byte_array(Json& out) {
        // Works on its own pointer; pos_, line_ and column_ change only after the whole array has
        // been accepted, which is what lets a false return leave the reader where it was.
        const char* const begin = text_.data() + pos_;
        const char* const end = text_.data() + text_.size();
        const char* p = begin + 1;  // past `[`
        auto skip_space = [&] {
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
        };
        auto is_digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
        Json::binary_t::container_type bytes;
        skip_space();
        if (p < end && *p == ']') {
            ++p;
        } else {
            while (true) {
                // Also turns away a minus sign, a nested value and the bracket after a trailing
                // comma.
                if (!is_digit()) return false;
                unsigned value = static_cast<unsigned>(*p++ - '0');
                if (value == 0) {
                    if (is_digit()) return false;  // a leading zero
                } else {
                    while (is_digit()) {
                        // Checked after each digit, so the number cannot overflow however long it
                        // is: 300 goes 3, 30, 300 and stops there.
                        value = value * 10 + static_cast<unsigned>(*p++ - '0');
                        if (value > 255) return false;
                    }
                }
                // 1.0 or 1e2 are valid JSON but floating-point values, so the usual reader must
                // keep them as such.
                if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
                bytes.push_back(static_cast<std::uint8_t>(value));
                skip_space();
                if (p >= end) return false;
                if (*p == ']') {
                    ++p;
                    break;
                }
                if (*p != ',') return false;
                ++p;
                skip_space();
            }
        }
        // Line and column move over the array as advance() would have moved them.
        const std::string_view taken(begin, static_cast<size_t>(p - begin));
        // The new column is the count of bytes after the last line break. For [1, then a break, a
        // space and 2] the array has 7 bytes with the break at index 3, so the column is 7 - 3 - 1
        // = 3, the closing bracket.
        if (const auto last_newline = taken.rfind('\n'); last_newline != std::string_view::npos) {
            line_ += static_cast<size_t>(std::count(taken.begin(), taken.end(), '\n'));
            column_ = taken.size() - last_newline - 1;
        } else {
            column_ += taken.size();
        }
        pos_ += taken.size();
        // The result is a binary value and not an array, so no end position is noted for it and
        // json_container_key gives nullptr.
        out = Json::binary(std::move(bytes));
        return true;
    }

    // Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. Its caller has already
    // joined or refused surrogates, so `cp` is at most 0x10FFFF and never a surrogate itself.
    static void append_utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads four hex digits of either case. Each is consumed before it is tested, so that the
    // error names the wrong one.
    Result<uint32_t> read_hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error("EOF while parsing a string");
            char c = peek();
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return error("invalid escape");
        }
        return v;
    }

    // Expects pos_ on the opening quote and appends the decoded text to `out`, so callers pass an
    // empty string. Each turn of the loop takes a plain run and then one special item: the closing
    // quote, an escape or a multi-byte character.
    Status read_string(std::string& out) {
        advance();  // opening quote
        while (true) {
            // A run of plain ASCII (no quote, backslash or control character, so no line break)
            // is taken in one append.
            std::size_t run = pos_;
            while (run < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            if (run > pos_) {
                out.append(text_.substr(pos_, run - pos_));
                column_ += run - pos_;
                pos_ = run;
            }
            if (at_end()) return error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return {};
            }
            // JSON wants control characters escaped. A raw line break is consumed before the error
            // is built, so it is reported as column 0 of the next line.
            if (c < 0x20) {
                advance();
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (at_end()) return error("EOF while parsing a string");
                char e = peek();
                advance();
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        uint32_t cp = QTRY(read_hex4());
                        if (cp >= 0xD800 && cp < 0xDC00) {
                            if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
                            advance(2);
                            uint32_t low = QTRY(read_hex4());
                            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            return error("lone leading surrogate in hex escape");
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return error("invalid escape");
                }
                continue;
            }
            // Raw bytes take the same strict rules as every other check of outside text: an
            // overlong form or an encoded surrogate read here would be stored, then refused by
            // each later reader of the stored text.
            const std::size_t length = utf8_sequence_length(text_, pos_);
            if (length == 0) {
                advance();
                return error("invalid unicode code point");
            }
            out.append(text_.substr(pos_, length));
            advance(length);
        }
    }

    // Checks the JSON grammar by hand before converting, because strtod would also take forms that
    // JSON forbids, such as hex numbers or "inf". The type follows the spelling: a point or an
    // exponent makes a double, so 1 and 1.0 become different types.
    Status read_number(Json& out) {
        size_t start = pos_;
        bool is_float = false;
        if (peek() == '-') advance();
        if (at_end()) return error("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            // Without this test, 01 would end as the number 0 and leave the 1 to a less clear
            // error.
            if (!at_end() && peek() >= '0' && peek() <= '9') return error("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        } else {
            return error("invalid number");
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return error("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string_view token = text_.substr(start, pos_ - start);
        if (!is_float) {
            // Negative integers are stored as signed and all others as unsigned, which gives each
            // its full 64-bit range. One outside that range, such as 18446744073709551616, falls
            // through and becomes the nearest double.
            if (token.front() == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(token.data(), token.data() + token.size(), v);
                if (r.ec == std::errc()) {
                    out = v;
                    return {};
                }
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(token.data(), token.data() + token.size(), v);
                if (r.ec == std::errc()) {
                    out = v;
                    return {};
                }
            }
        }
        // The copy gives strtod a terminating zero. Too large a value such as 1e400 comes back
        // infinite and is refused; one too small to represent is rounded towards zero and
        // accepted.
        double d = std::strtod(std::string(token).c_str(), nullptr);
        if (!std::isfinite(d)) return error("number out of range");
        out = d;
        return {};
    }
};

}  // namespace

// Memory is reserved only for compact text, because the bound does not count the line breaks and
// indentation of the pretty form. A single scalar is short enough without it.
std::string dump_json(const Json& value, bool pretty) {
    std::string out;
    if (!pretty && value.is_structured()) out.reserve(compact_size_bound(value));
    write_value(out, value, pretty, 0);
    return out;
}

// Gives a number the same text as dump_json does: 2 becomes 2.0 and NaN becomes null.
std::string format_json_number(double value) { return shortest(value); }

// Appends the quotes as well; `text` must not view `out`.
void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// Returns the address of the inner storage, not of the Json around it, so a key noted during
// parsing still fits after the value was moved. A copy has storage of its own and so another key.
// Scalars and binary values have none.
const void* json_container_key(const Json& value) {
    if (value.is_object()) return value.get_ptr<const Json::object_t*>();
    if (value.is_array()) return value.get_ptr<const Json::array_t*>();
    return nullptr;
}

// Goes through the shortest text of the float so that no digits appear that the float never had:
// 0.1f cast directly would print as 0.10000000149011612, while here it becomes the double 0.1.
// Values that are not finite have no such digits and are passed on.
double json_f32(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

// Only the base options come from the caller; the strict ones keep their defaults.
Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
    StrictJsonOptions strict;
    strict.base = options;
    return Reader(text, strict).read_document();
}

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
    return Reader(text, options).read_document();
}

// Rebuilds the value with object members inserted in byte order of their keys, at every level;
// arrays keep their order and only their contents are sorted. The map holds pointers into `value`,
// so nothing is copied before its sorted form is built.
Json sorted_json(const Json& value) {
    if (value.is_object()) {
        std::map<std::string, const Json*> members;
        for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
        Json out = Json::object();
        for (const auto& [k, v] : members) out[k] = sorted_json(*v);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sorted_json(v));
        return out;
    }
    return value;
}

// Describes a value for use inside a message, with the content of scalars: 2.0 gives floating
// point `2.0`. Strings are inserted as they are, without escaping. Binary values are named like
// arrays because that is what they were in the text.
std::string json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + shortest(value.get<double>()) + "`";
        case Json::value_t::string: return "string \"" + value.get<std::string>() + "\"";
        case Json::value_t::array:
        case Json::value_t::binary: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

}  // namespace quorlen
