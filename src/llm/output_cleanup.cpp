#include "llm/output_cleanup.h"

#include <array>

#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string strip_terminal_sequences(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '\x1b') {
            out.push_back(raw[i++]);
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < raw.size() && !is_ascii_letter(raw[j])) ++j;
            i = j < raw.size() ? j + 1 : raw.size();
        } else {
            ++i;  // a lone ESC goes; what follows it is looked at afresh
        }
    }
    return out;
}

void remove_all(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

bool dropped_line(std::string_view line) {
    auto t = trim_ascii_space(line);
    return t.starts_with("[ Prompt:") || t.find("t/s |") != std::string_view::npos || t.starts_with("> ") || t == ">";
}

}  // namespace

std::optional<std::string_view> CliOutputLines::next_cli_output_line() {
    while (!done_) {
        if (rest_.empty()) {
            done_ = true;
            return std::nullopt;
        }
        std::string_view line;
        auto nl = rest_.find('\n');
        if (nl == std::string_view::npos) {
            line = rest_;
            rest_ = {};
            done_ = true;
        } else {
            line = rest_.substr(0, nl);
            rest_.remove_prefix(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (!dropped_line(line)) return line;
    }
    return std::nullopt;
}

std::string clean_local_output(std::string_view raw) {
    std::string text = strip_terminal_sequences(raw);

    static constexpr std::array<std::string_view, 3> kAssistant = {
        "<|assistant|>", "<start_of_turn>model", "<|start_header_id|>assistant<|end_header_id|>"};
    std::size_t keep_from = 0;
    bool found = false;
    for (auto marker : kAssistant) {
        auto at = text.rfind(marker);
        if (at == std::string::npos) continue;
        if (!found || at + marker.size() > keep_from) keep_from = at + marker.size();
        found = true;
    }
    if (found) text.erase(0, keep_from);

    static constexpr std::array<std::string_view, 8> kEnds = {"<|end|>", "<|user|>", "<|system|>", "</s>",
                                                              "[end of text]", "<end_of_turn>", "<eos>", "<|eot_id|>"};
    std::size_t cut = text.size();
    for (auto marker : kEnds) cut = std::min(cut, text.find(marker));
    text.resize(cut);

    for (auto marker : {"<start_of_turn>", "</start_of_turn>", "</end_of_turn>", "<bos>"}) remove_all(text, marker);

    std::string joined;
    CliOutputLines lines(text);
    bool first = true;
    while (auto line = lines.next_cli_output_line()) {
        if (!first) joined.push_back('\n');
        joined.append(*line);
        first = false;
    }
    return std::string(trim_ascii_space(joined));
}

}  // namespace quorlen::llm
