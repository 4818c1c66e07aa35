/*
 * Shortens UTF-8 text at character boundaries and trims ASCII white space by looking at single
 * bytes.
 */
#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // For "aé" (3 bytes) and a limit of 2, text[2] is a continuation byte, so the end moves back
    // to 1 and "a" remains.
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(text[end])) --end;
    return std::string(text.substr(0, end));
}

namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// The result points into the caller's text and is valid only as long as that is.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_ascii_blank(std::string_view text) { return trim_ascii_space(text).empty(); }

}  // namespace quorlen::llm
