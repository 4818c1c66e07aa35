// Trimming and cutting UTF-8 text by characters, on valid text and on bytes that are not UTF-8.
#include <gtest/gtest.h>

#include "core/utf8.h"

using quorlen::first_characters;
using quorlen::trim_unicode_white_space;

TEST(Utf8Text, TrimAndFirstCharactersNeverSwallowWhatFollowsABrokenSequence) {
    struct Trim {
        const char* text;
        const char* trimmed;
    } trims[] = {
        {"\u3000 x y\u2003", "x y"},
        {"\u00A0\u2028", ""},
        {"", ""},
        {"x", "x"},
        // A sequence cut short is a character of its own: the space after it is still trimmed.
        {" a\xE3\x80 ", "a\xE3\x80"},
        {"\xE2\x82 ", "\xE2\x82"},
    };
    for (const auto& t : trims) EXPECT_EQ(trim_unicode_white_space(t.text), t.trimmed) << t.text;

    struct Cut {
        const char* text;
        std::size_t count;
        const char* first;
    } cuts[] = {
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"ab\xE2\x82\xAC", 3, "ab\xE2\x82\xAC"},
        {"ab\xE2\x82\xAC", 2, "ab"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"abc", 0, ""},
        {"abc", 9, "abc"},
        // Broken sequences count byte by byte and never take the character after them.
        {"\xE2\x82x", 1, "\xE2"},
        {"\xE2\x82x", 2, "\xE2\x82"},
        {"\x80x", 1, "\x80"},
    };
    for (const auto& c : cuts) EXPECT_EQ(first_characters(c.text, c.count), c.first) << c.text << " " << c.count;
}
