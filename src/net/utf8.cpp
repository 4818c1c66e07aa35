#include "net/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorlen::net {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may stand at position `index` (1..3) of the sequence started by `lead`.
bool valid_continuation(unsigned char lead, int index, unsigned char byte) {
    if (index == 1) {
        if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

// Decodes as much of `in` as is complete. Returns the number of bytes consumed; an incomplete
// but so far valid sequence at the end is left unconsumed.
std::size_t decode(std::string_view in, std::string& out) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            // Copy a run of ASCII at once, found eight bytes at a time: streamed text is mostly ASCII.
            std::size_t j = i + 1;
            while (j + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, in.data() + j, 8);
                if (word & 0x8080808080808080ULL) break;
                j += 8;
            }
            while (j < n && static_cast<unsigned char>(in[j]) < 0x80) ++j;
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        int len = sequence_length(lead);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        int k = 1;
        while (k < len && i + k < n && valid_continuation(lead, k, static_cast<unsigned char>(in[i + k]))) ++k;
        if (k == len) {
            out.append(in.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else if (i + k == n) {
            return i;  // incomplete at the end of the input: wait for more
        } else {
            out += kReplacement;  // the maximal valid prefix becomes one replacement
            i += static_cast<std::size_t>(k);
        }
    }
    return i;
}

}  // namespace

void Utf8Decoder::feed(std::string_view bytes, std::string& out) {
    if (pending_.empty()) {
        std::size_t used = decode(bytes, out);
        pending_.assign(bytes.substr(used));
        return;
    }
    pending_.append(bytes);
    std::size_t used = decode(pending_, out);
    pending_.erase(0, used);
}

void Utf8Decoder::finish(std::string& out) {
    if (!pending_.empty()) out += kReplacement;
    pending_.clear();
}

std::string utf8_lossy(std::string_view bytes) {
    Utf8Decoder decoder;
    std::string out;
    out.reserve(bytes.size());
    decoder.feed(bytes, out);
    decoder.finish(out);
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool has_control_chars(std::string_view text, bool allow_tab) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b == '\t' && allow_tab) continue;
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

}  // namespace quorlen::net
