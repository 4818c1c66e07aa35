#include "llm/chat_template.h"

#include "llm/text_cut.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/json.h"

namespace quorlen::llm {
namespace {

constexpr const char* kDefaultSystem = "You are a helpful assistant.";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Phi-3 and Gemma carry the system text inside the first user turn.
std::string turn_template(const CompletionRequest& request, const std::string& system, std::string_view user_open,
                          std::string_view assistant_open, std::string_view close) {
    std::string out;
    bool system_taken = false;
    for (const auto& m : request.messages) {
        if (m.role == Role::Assistant) {
            out.append(assistant_open).append("\n").append(m.content).append(close).append("\n");
            continue;
        }
        out.append(user_open).append("\n");
        if (!system_taken) {
            out.append(system).append("\n\n");
            system_taken = true;
        }
        out.append(m.content).append(close).append("\n");
    }
    if (!system_taken) out.append(user_open).append("\n").append(system).append(close).append("\n");
    out.append(assistant_open).append("\n");
    return out;
}

}  // namespace

ChatFamily model_family(std::string_view name) {
    auto lower = ascii_lower(name);
    if (lower.find("gemma") != std::string::npos) return ChatFamily::Gemma;
    if (lower.find("llama-3") != std::string::npos || lower.find("llama3") != std::string::npos) return ChatFamily::Llama3;
    return ChatFamily::Phi3;
}

std::string apply_chat_template(const CompletionRequest& request, ChatFamily family) {
    std::string system = request.system && !is_ascii_blank(*request.system) ? *request.system : kDefaultSystem;
    switch (family) {
        case ChatFamily::Phi3: return turn_template(request, system, "<|user|>", "<|assistant|>", "<|end|>");
        case ChatFamily::Gemma:
            return turn_template(request, system, "<start_of_turn>user", "<start_of_turn>model", "<end_of_turn>");
        case ChatFamily::Llama3: {
            std::string out = "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n" + system + "<|eot_id|>";
            for (const auto& m : request.messages) {
                out += m.role == Role::Assistant ? "<|start_header_id|>assistant<|end_header_id|>\n\n"
                                                 : "<|start_header_id|>user<|end_header_id|>\n\n";
                out += m.content + "<|eot_id|>";
            }
            out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
            return out;
        }
    }
    return {};
}

std::string format_gemma_prompt(std::string_view system, std::string_view user) {
    std::string turn = is_ascii_blank(system) ? std::string(user) : std::string(system) + "\n\n" + std::string(user);
    return "<start_of_turn>user\n" + turn + "<end_of_turn>\n<start_of_turn>model\n";
}

std::optional<std::string> extract_json_from_reply(std::string_view reply) {
    static constexpr std::array<std::string_view, 6> kMarkers = {
        "<|assistant|/>", "</s>", "<|end|>", "<|assistant|>", "<start_of_turn>model",
        "<|start_header_id|>assistant<|end_header_id|>"};
    std::size_t start = 0;
    for (auto marker : kMarkers) {
        auto at = reply.rfind(marker);
        if (at != std::string_view::npos) start = std::max(start, at + marker.size());
    }
    auto open = reply.find('{', start);
    if (open == std::string_view::npos) return std::nullopt;

    // The closing brace of each opening one, found by a scan that knows JSON strings. A scan
    // from a brace outside a string meets every later brace in the same string state a scan of
    // its own would, so one scan settles every brace it passes: a reply full of stray braces is
    // read once, not once per brace.
    constexpr std::uint32_t kUnknown = 0xFFFFFFFF, kNever = 0xFFFFFFFE, kInString = 0xFFFFFFFD;
    std::vector<std::uint32_t> close_of(reply.size(), kUnknown);
    std::vector<std::size_t> stack;
    auto scan = [&](std::size_t from) {
        stack.clear();
        bool in_string = false, escaped = false;
        for (std::size_t i = from; i < reply.size(); ++i) {
            char c = reply[i];
            if (in_string) {
                // A brace inside a string of a group already read is text, never a candidate.
                if (c == '{') close_of[i] = kInString;
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '{') {
                stack.push_back(i);
            } else if (c == '}') {
                close_of[stack.back()] = static_cast<std::uint32_t>(i);
                stack.pop_back();
                if (stack.empty()) return;
            }
        }
        for (auto at : stack) close_of[at] = kNever;
    };
    for (; open != std::string_view::npos; open = reply.find('{', open + 1)) {
        if (close_of[open] == kInString) continue;
        if (close_of[open] == kUnknown) scan(open);
        // A brace the reply never closes is a cut-off answer, not a candidate: the objects inside
        // it are parts, and callers that can salvage a cut-off answer do so from the whole text.
        if (close_of[open] == kNever) return std::nullopt;
        auto candidate = reply.substr(open, close_of[open] - open + 1);
        if (parse_json(candidate, JsonReadOptions{.allow_bom = false})) return std::string(candidate);
    }
    return std::nullopt;
}

}  // namespace quorlen::llm
