/*
 * Reduces what a local model run printed to the answer alone, either over the whole text at once
 * or piece by piece as it arrives. Both ways strip escape sequences before they look for end
 * markers and read the same marker tables, so a new entry in a table reaches both. The whole-text
 * way first cuts to the last assistant marker and then walks the remaining lines. The streaming
 * way can't take back what it has returned, so it keeps an unsettled tail in its buffer until the
 * next read or the finish.
 */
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
            // The scan runs over parameters to the first letter, which ends the sequence:
            // ESC[0;32mHi leaves "Hi". If no letter comes, the rest of the text goes with it.
            std::size_t j = i + 2;
            while (j < raw.size() && !is_ascii_letter(raw[j])) ++j;
            i = j < raw.size() ? j + 1 : raw.size();
        } else {
            ++i;  // a lone ESC goes; what follows it is looked at afresh
        }
    }
    return out;
}

// `what` must not be empty: an empty string is found at every position, so the loop would not end.
void remove_all(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

constexpr std::array<std::string_view, 3> kAssistant = {"<|assistant|>", "<start_of_turn>model",
                                                        "<|start_header_id|>assistant<|end_header_id|>"};
constexpr std::array<std::string_view, 8> kEnds = {"<|end|>", "<|user|>", "<|system|>", "</s>",
                                                   "[end of text]", "<end_of_turn>", "<eos>", "<|eot_id|>"};
constexpr std::array<std::string_view, 4> kDropped = {"<start_of_turn>", "</start_of_turn>", "</end_of_turn>", "<bos>"};

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// How many bytes at the end of `text` could begin a marker (or a colour code) the next read completes.
std::size_t unfinished_tail(std::string_view text) {
    std::size_t hold = 0;
    auto begins_marker = [&](std::string_view marker) {
        // Starts one byte short of the marker, as a whole marker needs no waiting, and stops at
        // the longest hold so far: "Hi<|en" gives 4.
        for (std::size_t k = std::min(marker.size() - 1, text.size()); k > hold; --k)
            if (text.ends_with(marker.substr(0, k))) {
                hold = k;
                return;
            }
    };
    for (auto m : kAssistant) begins_marker(m);
    for (auto m : kEnds) begins_marker(m);
    for (auto m : kDropped) begins_marker(m);
    if (auto esc = text.rfind('\x1b'); esc != std::string_view::npos) {
        std::size_t j = esc + 1;
        bool finished = false;
        if (j < text.size() && text[j] == '[') {
            for (++j; j < text.size(); ++j)
                if (is_ascii_letter(text[j])) {
                    finished = true;
                    break;
                }
        } else {
            // After ESC, any byte but '[' settles the matter; ESC as the last byte must wait.
            finished = j < text.size();
        }
        if (!finished) hold = std::max(hold, text.size() - esc);
    }
    return hold;
}

bool dropped_line(std::string_view line) {
    auto t = trim_ascii_space(line);
    return t.starts_with("[ Prompt:") || t.find("t/s |") != std::string_view::npos || t.starts_with("> ") || t == ">";
}

}  // namespace

// The returned views point into the text given to the constructor, which must outlive them
// unchanged.
std::optional<std::string_view> CliOutputLines::next_cli_output_line() {
    while (!done_) {
        // "a\n" ends here after one line, so no empty second line is yielded.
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

    std::size_t keep_from = 0;
    bool found = false;
    for (auto marker : kAssistant) {
        auto at = text.rfind(marker);
        if (at == std::string::npos) continue;
        if (!found || at + marker.size() > keep_from) keep_from = at + marker.size();
        found = true;
    }
    // Must come before the end cut: in "<|user|>Q<|end|><|assistant|>A" the echoed prompt's own
    // markers would otherwise cut the answer away.
    if (found) text.erase(0, keep_from);

    std::size_t cut = text.size();
    // An absent marker gives npos, the largest value, so the minimum ignores it.
    for (auto marker : kEnds) cut = std::min(cut, text.find(marker));
    text.resize(cut);

    for (auto marker : kDropped) remove_all(text, marker);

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

std::string StreamCleaner::feed(std::string_view text) {
    if (ended_) return {};
    pending_.append(text);
    // Measured before stripping, so an escape sequence split between reads is still whole when it
    // is stripped.
    const std::size_t hold = unfinished_tail(pending_);
    std::string ready = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    ready = strip_terminal_sequences(ready);
    std::size_t cut = ready.size();
    for (auto marker : kEnds) cut = std::min(cut, ready.find(marker));
    if (cut < ready.size()) {
        ready.resize(cut);
        ended_ = true;
        pending_.clear();
    }
    // White space at the end may be the answer's last: it waits for text that follows it.
    std::size_t end = ready.size();
    while (end > 0 && is_blank_char(ready[end - 1])) --end;
    // The blanks came before the held tail, so they go in front of it: "Hi \n" returns "Hi" and
    // keeps " \n".
    if (!ended_) pending_.insert(0, ready, end, std::string::npos);
    ready.resize(end);
    return shown(std::move(ready));
}

// No more text can complete a held marker, so a tail such as "<|en" is now plain text of the
// answer.
std::string StreamCleaner::finish() {
    if (ended_) return {};
    ended_ = true;
    std::string rest = strip_terminal_sequences(pending_);
    pending_.clear();
    while (!rest.empty() && is_blank_char(rest.back())) rest.pop_back();
    return shown(std::move(rest));
}

std::string StreamCleaner::shown(std::string text) {
    // Assistant markers go first: "<start_of_turn>model" contains the shorter "<start_of_turn>",
    // whose earlier removal would leave "model" in the answer.
    for (auto marker : kAssistant) remove_all(text, marker);
    for (auto marker : kDropped) remove_all(text, marker);
    if (!started_) {
        std::size_t start = 0;
        while (start < text.size() && is_blank_char(text[start])) ++start;
        text.erase(0, start);
        started_ = !text.empty();
    }
    return text;
}

}  // namespace quorlen::llm
