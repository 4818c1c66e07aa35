/*
 * Percent-encodes one address component byte by byte, so a multi-byte character gives several
 * escapes: é (C3 A9) becomes %C3%A9.
 */
#include "net/url_encoding.h"

namespace quorlen::net {

std::string percent_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The unsigned byte keeps this index within 0 to 15; 0x2F gives "2", then "F".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace quorlen::net
