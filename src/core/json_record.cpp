/*
 * Brings both argument forms into one keyed object, so the typed getters look up by key alone and
 * need not know which form was given.
 */
#include "core/json_record.h"

namespace quorlen {

Result<JsonRecord> JsonRecord::open(const Json& value, std::string_view struct_name,
                                        std::initializer_list<const char*> fields) {
    JsonRecord out;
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

// A null pointer means the key is missing; a key holding null gives a real pointer. It points into
// object_, so it must not outlive the record.
const Json* JsonRecord::find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

}  // namespace quorlen
