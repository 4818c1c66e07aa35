/*
 * Lower-cases UTF-8 text through ICU and tells whether a word is in a fixed list of common English
 * words. The list is matched exactly, so a word has to be lower-cased first: "the" is found, "The"
 * is not.
 */
#include "text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <unordered_set>

namespace quorlen::text {

std::string lower_case(std::string_view text) {
    // toUTF8String appends to its target, so this has to start empty.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool is_topic_stop_word(std::string_view word) {
    static const std::unordered_set<std::string_view> kWords{
        "the",   "and",   "that",  "this",   "with",  "have", "from", "they", "been", "were", "will",
        "would", "could", "should", "their", "there", "what", "when", "where", "which", "about", "into",
        "than",  "then",  "also",  "some",   "more",  "each", "your", "our",  "but",  "for",  "not",
        "you",   "all",   "can",   "its",    "out",   "one",  "are",  "was",  "has",  "had",  "his",
        "her",   "him",   "she",   "who",    "how",   "any",  "may",  "now"};
    return kWords.contains(word);
}

}  // namespace quorlen::text
