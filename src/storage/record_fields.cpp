#include "storage/record_fields.h"

#include <map>

namespace quorlen::storage {

Result<RecordFields> RecordFields::open(const Json& value, std::string_view struct_name,
                                        std::initializer_list<const char*> fields) {
    RecordFields out;
    if (value.is_object()) {
        out.object_ = value;
        return out;
    }
    if (value.is_array()) {
        if (value.size() != fields.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements");
        out.object_ = Json::object();
        size_t i = 0;
        for (const char* f : fields) out.object_[f] = value[i++];
        return out;
    }
    return fail("invalid type: " + json_type_name(value) + ", expected struct " + std::string(struct_name));
}

const Json* RecordFields::find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

namespace {
Json sorted_copy(const Json& value) {
    if (value.is_object()) {
        std::map<std::string, const Json*> members;
        for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
        Json out = Json::object();
        for (const auto& [k, v] : members) out[k] = sorted_copy(*v);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sorted_copy(v));
        return out;
    }
    return value;
}
}  // namespace

std::string canonical_json_text(const Json& value) { return dump_json(sorted_copy(value)); }

std::optional<Json> parse_json_column(std::string_view text) {
    auto r = parse_json(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace quorlen::storage
