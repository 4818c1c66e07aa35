/*
 * Shortens prompts to a token budget and retries an on-device run whose prompt proved too long.
 * The flow starts in run_within_local_context, which estimates the tokens of the rendered prompt
 * and has fit_request_within drop old turns, then cut the last message through keep_ends_within.
 * When the run is refused or ends at a full context, the engine's own count rescales the budget
 * for the next try; for a refusal that count is parsed out of the error text. Nothing is
 * remembered between calls.
 */
#include "llm/context_fit.h"

#include <algorithm>
#include <cctype>

#include "llm/text_cut.h"
#include "llm/token_estimator.h"

namespace quorlen::llm {
namespace {

// The number right after `at` (blanks skipped), when there is one.
std::optional<std::uint32_t> number_at(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    // Ten digits reach at most 9999999999, which 64 bits hold, so the range test below sees the
    // value before it is narrowed.
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 10) {
        n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Looks at the first place `lead` occurs and no further. A missing lead and a lead with no number
// after it both give an empty result.
std::optional<std::uint32_t> number_after(std::string_view text, std::string_view lead) {
    auto at = text.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    return number_at(text, at + lead.size());
}

// The longest start of `text` whose count is within `budget` (halving search over bytes).
std::string fitting_start(std::string_view text, std::uint32_t budget,
                          const std::function<std::uint32_t(std::string_view)>& count) {
    // `lo` is a length found to fit, or 0, which is never measured. Rounding `mid` up lets the
    // search end: with lo 4 and hi 5, mid is 5, while rounding down would give 4 again and again.
    // The search relies on `count` not falling as the text grows.
    std::size_t lo = 0, hi = text.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi + 1) / 2;
        if (count(cut_at_char_boundary(text, mid)) <= budget) lo = mid;
        else hi = mid - 1;
    }
    return cut_at_char_boundary(text, lo);
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
        out.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
    // What follows the last line feed is a line even when empty: "a\n" gives "a" and "", so
    // joining with line feeds restores the text.
    out.emplace_back(text.substr(start));
    return out;
}

// An empty result means the error is not about size. "request (5000 tokens) exceeds the available
// context size (4096 tokens)" gives 5000 and 4096.
std::optional<ContextRefusal> read_context_refusal(std::string_view error_text) {
    if (error_text.find("exceeds the available context size") != std::string_view::npos)
        return ContextRefusal{number_after(error_text, "request ("), number_after(error_text, "available context size (")};
    if (error_text.find("maximum context length") != std::string_view::npos)
        return ContextRefusal{number_after(error_text, "resulted in"), number_after(error_text, "maximum context length is")};
    if (error_text.find("context_length_exceeded") != std::string_view::npos) return ContextRefusal{};
    if (auto at = error_text.find("prompt is too long ("); at != std::string_view::npos) {
        // Searching from the phrase onward keeps an earlier "tokens, max " from supplying the
        // limit.
        auto rest = error_text.substr(at);
        return ContextRefusal{number_after(rest, "prompt is too long ("), number_after(rest, "tokens, max ")};
    }
    return std::nullopt;
}

std::string keep_ends_within(const std::vector<std::string>& lines, std::uint32_t budget,
                             const std::function<std::uint32_t(std::string_view)>& count) {
    std::string whole;
    for (std::size_t i = 0; i < lines.size(); ++i) whole += (i ? "\n" : "") + lines[i];
    if (count(whole) <= budget) return whole;

    // Counted with local_prompt_tokens the marker takes 10, so a budget of 110 leaves 100: 75 for
    // the opening, 25 for the close.
    const std::uint32_t marker = count(kOmittedMarker);
    const std::uint32_t room = budget > marker ? budget - marker : 0;
    const std::uint32_t head_room = room - room / 4;
    const std::uint32_t tail_room = room / 4;

    std::vector<std::string> head;
    std::uint32_t used = 0;
    std::size_t next = 0;
    for (; next < lines.size(); ++next) {
        // The extra 1 pays for the line feed that joins this line to the next.
        auto n = count(lines[next]) + 1;
        if (used + n > head_room) {
            // The line the opening stops in keeps what fits of it.
            auto part = fitting_start(lines[next], head_room > used ? head_room - used - 1 : 0, count);
            if (!part.empty()) head.push_back(std::move(part));
            // Steps past the cut line so that the close cannot repeat it.
            ++next;
            break;
        }
        head.push_back(lines[next]);
        used += n;
    }
    std::vector<std::string> tail;
    used = 0;
    // Gathers whole lines from the end backwards, stopping at the first that does not fit or where
    // the opening ended.
    for (std::size_t i = lines.size(); i > next; --i) {
        auto n = count(lines[i - 1]) + 1;
        if (used + n > tail_room) break;
        tail.push_back(lines[i - 1]);
        used += n;
    }
    std::reverse(tail.begin(), tail.end());
    std::string out;
    for (std::size_t i = 0; i < head.size(); ++i) out += (i ? "\n" : "") + head[i];
    out += kOmittedMarker;
    for (std::size_t i = 0; i < tail.size(); ++i) out += (i ? "\n" : "") + tail[i];
    return out;
}

namespace {
// Room kept beside the prompt and the answer: the engine's own few tokens and what a count of
// the chat markers may miss.
constexpr std::uint32_t kLocalMargin = 64;
}  // namespace

// Leaves out UTF-8 continuation bytes, so a multi-byte character counts once. "Year 2024" has 4
// digits and 5 others: 4 + (5 + 2) / 3 + 1 = 7. An empty prompt still counts 1.
std::uint32_t local_prompt_tokens(std::string_view prompt) {
    std::uint64_t digits = 0, others = 0;
    for (char c : prompt) {
        if (c >= '0' && c <= '9') ++digits;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++others;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(digits + (others + 2) / 3 + 1, 0xFFFFFFFFu));
}

std::uint32_t local_prompt_budget(std::uint32_t max_tokens, std::uint32_t context) {
    // Summed in 64 bits so that a huge `max_tokens` cannot wrap. An answer of 1024 in a context of
    // 4096 leaves 4096 - 1088 = 3008.
    const std::uint64_t reserved = std::uint64_t(max_tokens) + kLocalMargin;
    return context > reserved ? static_cast<std::uint32_t>(context - reserved) : 0;
}

bool fit_request_within(CompletionRequest& request, std::uint32_t budget,
                        const std::function<std::uint32_t(const CompletionRequest&)>& measure) {
    if (measure(request) <= budget) return false;
    while (request.messages.size() > 1 && measure(request) > budget) request.messages.erase(request.messages.begin());
    if (request.messages.empty() || measure(request) <= budget) return true;

    auto& last = request.messages.back();
    const auto lines = split_lines(last.content);
    last.content.clear();
    // The cost of the request with its last message emptied, which no cut of that message can
    // reduce.
    const std::uint32_t others = measure(request);
    std::uint32_t room = budget > others ? budget - others : 0;
    // The parts' counts add up to a little more than the whole's: take off the overshoot.
    for (int tries = 0; tries < 8; ++tries) {
        last.content = keep_ends_within(lines, room, local_prompt_tokens);
        const std::uint32_t now = measure(request);
        if (now <= budget || room == 0) break;
        // A result of 3020 against a budget of 3008 takes 12 off the room; `min` stops the
        // subtraction at 0.
        room -= std::min(room, now - budget);
    }
    // Tells of a cut, not of a fit: when the rest of the request alone exceeds the budget, the
    // result is still too long.
    return true;
}

Result<LocalFit> run_within_local_context(const CompletionRequest& request, ChatFamily family,
                                          const std::function<Result<LocalRunOutput>(const std::string& prompt)>& run) {
    auto measure = [family](const CompletionRequest& r) { return local_prompt_tokens(apply_chat_template(r, family)); };
    const std::uint32_t room_here = local_prompt_budget(request.maxTokens);
    CompletionRequest sent = request;
    bool shortened = fit_request_within(sent, room_here, measure);
    for (int attempt = 0;; ++attempt) {
        const std::string prompt = apply_chat_template(sent, family);
        auto output = run(prompt);
        // The engine's count of this prompt, against the prompt room of the context it counted in.
        std::optional<std::uint32_t> engine_count;
        std::uint32_t room = room_here;
        if (output) {
            // `attempt` 2 is the third and last run: its text is returned even if the prompt
            // crowded the answer, while a refusal there is returned as the error.
            const auto& crowded = output->promptTokensAtFullContext;
            // A context that filled only after the answer had its room is the answer's own length.
            if (!crowded || *crowded <= room_here || attempt == 2) return LocalFit{std::move(output->text), shortened};
            engine_count = crowded;
        } else {
            auto refusal = read_context_refusal(output.error());
            if (!refusal || attempt == 2) return fail(output.error());
            // Both counts are needed to scale, and a prompt count of 0 would be divided by below.
            // Without them the next budget is half our own count.
            if (refusal->promptTokens && refusal->contextTokens && *refusal->promptTokens > 0) {
                engine_count = refusal->promptTokens;
                room = local_prompt_budget(request.maxTokens, *refusal->contextTokens);
            }
        }
        // The engine counted this prompt with its own tokenizer: its count against ours scales
        // the room its context leaves beside the answer.
        const std::uint32_t ours = local_prompt_tokens(prompt);
        // With room 3008, our count 3000 and the engine's 3500, the budget becomes 3008 * 3000 /
        // 3500 = 2578.
        std::uint32_t budget = engine_count ? static_cast<std::uint32_t>(double(room) * ours / *engine_count) : ours / 2;
        // A budget that would not shrink the prompt is replaced by three quarters of our count,
        // such as 2250 for 3000.
        if (budget >= ours) budget = ours - ours / 4;
        // Cuts start again from the full request, so an earlier try's omitted marker is not cut
        // into a second time.
        sent = request;
        if (!fit_request_within(sent, budget, measure)) {
            if (output) return LocalFit{std::move(output->text), shortened};
            return fail(output.error());
        }
        shortened = true;
    }
}

}  // namespace quorlen::llm
