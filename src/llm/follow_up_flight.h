#pragma once
// One call at a time for a subject's follow-up (a meeting's summary), whether it is made directly
// or by the retry of its queued call: whoever asks while one is under way gets that call's
// outcome, its answer or its failure, instead of making a second call; whoever asks after it
// ended makes a new one.
#include <functional>
#include <memory>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "llm/types.h"

namespace quorlen::llm {

// Makes `call` unless one is under way for the follow-up; then waits for that one and answers
// with its outcome.
Result<Json> follow_up_call(const QueuedFollowUp& follow_up, const std::function<Result<Json>()>& call);

// A call under way, as the retry of a queued call holds it: those who ask meanwhile get what it
// stored (note_follow_up_delivered) when it ends, or its failure.
class FollowUpTurn {
public:
    struct Flight;
    struct Call;
    FollowUpTurn(std::shared_ptr<Flight> flight, std::shared_ptr<Call> call)
        : flight_(std::move(flight)), call_(std::move(call)) {}
    FollowUpTurn(FollowUpTurn&&) noexcept = default;
    FollowUpTurn& operator=(FollowUpTurn&& other) noexcept;
    FollowUpTurn(const FollowUpTurn&) = delete;
    ~FollowUpTurn();
    // How the call ended for those who wait: what it stored when it stored anything, else `failure`.
    void end(const std::string& failure);

private:
    std::shared_ptr<Flight> flight_;
    std::shared_ptr<Call> call_;
};
// The turn, or nothing while another call for the follow-up is under way.
std::optional<FollowUpTurn> try_follow_up_turn(const QueuedFollowUp& follow_up);

// How many wait for the call under way for the follow-up (none when no call is).
std::size_t follow_up_waiting(const QueuedFollowUp& follow_up);

// What the call under way for the follow-up stored: its answer for those who wait.
void note_follow_up_delivered(const QueuedFollowUp& follow_up, const Json& stored);

}  // namespace quorlen::llm
