/*
 * Converts the language-model types to and from JSON. Enumerations go through name tables, which
 * serve both for writing and, by way of read_enum, for reading. The readers build on each other,
 * from request to message to role, and return the first error they meet.
 */
#include "llm/types.h"

#include <array>

#include "core/json_convert.h"

namespace quorlen::llm {
namespace {

// In these tables the position is the enumerator's numeric value, for writing as well as for the
// casts in read_enum and router_task_from_id. A reordered or added enumerator needs the same
// change here, or values get the wrong name.
constexpr std::array<const char*, 5> kTaskIds = {"tagging", "summarization", "qna", "memoryRetrieval", "noteExpansion"};
constexpr std::array<const char*, 5> kTaskDisplay = {"Tagging", "Summarization", "Qna", "MemoryRetrieval", "NoteExpansion"};
constexpr std::array<const char*, 3> kRoles = {"system", "user", "assistant"};
constexpr std::array<const char*, 2> kFormats = {"text", "json"};
constexpr std::array<const char*, 5> kFinish = {"stop", "length", "content_filter", "tool_use", "other"};

template <std::size_t N>
std::string expected_list(const std::array<const char*, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // Three names read "`system`, `user` or `assistant`", and two read "`text` or `json`".
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// An enumeration written as its name, or as an object whose single key is the name and whose value is null.
template <class E, std::size_t N>
Result<E> read_enum(const Json& v, const std::array<const char*, N>& names) {
    // Both "user" and {"user": null} give Role::User. The match is exact, so "User" is refused
    // with the list of known names.
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object()) {
        // An empty object is refused here as well, so begin() below always has an entry.
        if (v.size() != 1) return fail("invalid type: map, expected a map with a single key");
        auto it = v.begin();
        name = it.key();
        if (!it.value().is_null()) return fail("invalid type: " + json_type_name(it.value()) + ", expected unit");
    } else {
        return fail("invalid type: " + json_type_name(v) + ", expected string or map");
    }
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<E>(i);
    return fail("unknown variant `" + name + "`, expected " + expected_list(names));
}

// Gives nullptr only for an absent key; a key with a null value still gives a pointer, which lets
// the readers tell the two apart. The pointer refers into obj and must not outlive it.
const Json* field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& router_task_ids() {
    static const std::vector<std::string> ids(kTaskIds.begin(), kTaskIds.end());
    return ids;
}

// An unknown id gives nullopt, with no error text; router_task_from_json is the variant that
// explains the refusal.
std::optional<RouterTask> router_task_from_id(std::string_view id) {
    for (std::size_t i = 0; i < kTaskIds.size(); ++i)
        if (id == kTaskIds[i]) return static_cast<RouterTask>(i);
    return std::nullopt;
}

std::string router_task_id(RouterTask task) { return kTaskIds[static_cast<std::size_t>(task)]; }
std::string router_task_display(RouterTask task) { return kTaskDisplay[static_cast<std::size_t>(task)]; }
std::string role_text(Role role) { return kRoles[static_cast<std::size_t>(role)]; }
std::string response_format_text(ResponseFormat format) { return kFormats[static_cast<std::size_t>(format)]; }
std::string finish_reason_text(FinishReason reason) { return kFinish[static_cast<std::size_t>(reason)]; }

CompletionRequest clone_completion_request(const CompletionRequest& request) { return request; }

Json message_to_json(const Message& message) {
    Json j = Json::object();
    j["role"] = role_text(message.role);
    j["content"] = message.content;
    return j;
}

// Optional fields are written as null, so all eight keys are present, unlike in the usage,
// response and validation forms below.
Json completion_request_to_json(const CompletionRequest& r) {
    Json j = Json::object();
    j["model"] = r.model;
    j["system"] = r.system ? Json(*r.system) : Json(nullptr);
    Json messages = Json::array();
    for (const auto& m : r.messages) messages.push_back(message_to_json(m));
    j["messages"] = std::move(messages);
    j["maxTokens"] = r.maxTokens;
    j["temperature"] = json_f32(r.temperature);
    j["responseFormat"] = r.responseFormat ? Json(response_format_text(*r.responseFormat)) : Json(nullptr);
    // The key is blank but still written, because completion_request_from_json refuses an object
    // without it.
    j["apiKey"] = "";  // the stored form never holds the key
    j["baseUrlOverride"] = r.baseUrlOverride ? Json(*r.baseUrlOverride) : Json(nullptr);
    return j;
}

Json token_usage_to_json(const TokenUsage& u) {
    Json j = Json::object();
    j["inputTokens"] = u.inputTokens;
    j["outputTokens"] = u.outputTokens;
    // Cache counts that are not set are left out, so a missing key means unknown while a written 0
    // is a real count.
    if (u.cacheReadTokens) j["cacheReadTokens"] = *u.cacheReadTokens;
    if (u.cacheWriteTokens) j["cacheWriteTokens"] = *u.cacheWriteTokens;
    return j;
}

Json completion_response_to_json(const CompletionResponse& r) {
    Json j = Json::object();
    j["content"] = r.content;
    j["usage"] = token_usage_to_json(r.usage);
    j["finishReason"] = finish_reason_text(r.finishReason);
    if (r.rawResponseId) j["rawResponseId"] = *r.rawResponseId;
    return j;
}

Json provider_validation_to_json(const ProviderValidation& v) {
    Json j = Json::object();
    j["valid"] = v.valid;
    j["latencyMs"] = v.latencyMs;
    j["modelsReachable"] = v.modelsReachable;
    if (v.errorDetail) j["errorDetail"] = *v.errorDetail;
    return j;
}

Result<Role> role_from_json(const Json& v) { return read_enum<Role>(v, kRoles); }
Result<ResponseFormat> response_format_from_json(const Json& v) { return read_enum<ResponseFormat>(v, kFormats); }
Result<RouterTask> router_task_from_json(const Json& v) { return read_enum<RouterTask>(v, kTaskIds); }

// Takes an object or a two-element array in the order role, content: ["user", "Hi"] equals
// {"role": "user", "content": "Hi"}. Other keys of an object are ignored, while an array of any
// other length is refused.
Result<Message> message_from_json(const Json& v) {
    const Json* role = nullptr;
    const Json* content = nullptr;
    if (v.is_array()) {
        if (v.size() != 2) return fail("invalid length " + std::to_string(v.size()) + ", expected struct Message with 2 elements");
        role = &v[0];
        content = &v[1];
    } else if (v.is_object()) {
        role = field(v, "role");
        content = field(v, "content");
        if (!role) return fail("missing field `role`");
        if (!content) return fail("missing field `content`");
    } else {
        return fail("invalid type: " + json_type_name(v) + ", expected struct Message");
    }
    Message m;
    m.role = QTRY(role_from_json(*role));
    m.content = QTRY(from_json<std::string>(*content));
    return m;
}

// Accepts an object or an array of exactly eight values. Both forms fill the same pointer table f,
// so the checks and conversions after it are written once.
Result<CompletionRequest> completion_request_from_json(const Json& v) {
    // The order of the keys is also the order of the array form and fixes the indices used below;
    // moving one means changing each f[n] and the list of required indices.
    static const char* keys[] = {"model", "system", "messages", "maxTokens", "temperature", "responseFormat", "apiKey",
                                 "baseUrlOverride"};
    const Json* f[8] = {};
    if (v.is_array()) {
        if (v.size() != 8)
            return fail("invalid length " + std::to_string(v.size()) + ", expected struct CompletionRequest with 8 elements");
        for (std::size_t i = 0; i < 8; ++i) f[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 8; ++i) f[i] = field(v, keys[i]);
        // These are model, messages, maxTokens, temperature and apiKey. The others, system,
        // responseFormat and baseUrlOverride, may be missing from an object, which is why their
        // pointers are tested before use.
        for (std::size_t i : {0u, 2u, 3u, 4u, 6u})
            if (!f[i]) return fail(std::string("missing field `") + keys[i] + "`");
    } else {
        return fail("invalid type: " + json_type_name(v) + ", expected struct CompletionRequest");
    }
    CompletionRequest r;
    r.model = QTRY(from_json<std::string>(*f[0]));
    if (f[1]) r.system = QTRY(from_json<std::optional<std::string>>(*f[1]));
    if (!f[2]->is_array()) return fail("invalid type: " + json_type_name(*f[2]) + ", expected a sequence");
    // A single unreadable message fails the whole request; an empty list is accepted.
    for (const auto& m : *f[2]) r.messages.push_back(QTRY(message_from_json(m)));
    r.maxTokens = QTRY(from_json<std::uint32_t>(*f[3]));
    r.temperature = QTRY(from_json<float>(*f[4]));
    // Null has to be caught here, because read_enum takes only a string or an object and would
    // report it as an invalid type.
    if (f[5] && !f[5]->is_null()) r.responseFormat = QTRY(response_format_from_json(*f[5]));
    r.apiKey = QTRY(from_json<std::string>(*f[6]));
    if (f[7]) r.baseUrlOverride = QTRY(from_json<std::optional<std::string>>(*f[7]));
    return r;
}

Result<CompletionRequest> completion_request_from_text(std::string_view text) {
    // Stored text is read strictly: a byte order mark or a repeated key is an error, so no request
    // is built from text in which two values compete for one field.
    auto value = QTRY(parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false}));
    return completion_request_from_json(value);
}

}  // namespace quorlen::llm
