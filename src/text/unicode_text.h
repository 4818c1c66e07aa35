#pragma once
// Text helpers of any script, on ICU: one meaning of "lower case", "the first n characters" and
// "a word too common to be a topic" for every area that matches or cuts what people wrote.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorlen::text {

// Lower case of any script (ICU's root locale), for matching topics, tags and file names.
std::string lower_case(std::string_view text);

// The first `count` characters (code points) of UTF-8 text, by ICU's reading of UTF-8.
std::string leading_characters(std::string_view text, std::size_t count);

// English words common enough that they never make a meeting topic (lower case).
bool is_topic_stop_word(std::string_view word);

}  // namespace quorlen::text
