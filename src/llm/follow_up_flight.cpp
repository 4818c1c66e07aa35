/*
 * Lets callers with the same kind and subject share one call. flight_for gives them a common
 * Flight, whose mutex guards current and the fields of its Call. follow_up_call either waits for
 * the call under way or starts its own, while try_follow_up_turn starts one that the returned
 * FollowUpTurn ends. Both ways lead to end_call, which sets the outcome, frees the flight for the
 * next call and wakes those who wait.
 */
#include "llm/follow_up_flight.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace quorlen::llm {

struct FollowUpTurn::Call {
    bool ended = false;
    std::size_t waiting = 0;
    std::optional<Json> stored;
    Result<Json> outcome = fail("the call ended without an answer");
};

struct FollowUpTurn::Flight {
    std::mutex mutex;
    std::condition_variable ended;
    std::shared_ptr<Call> current;  // the call under way, if any
};

namespace {

using Flight = FollowUpTurn::Flight;
using Call = FollowUpTurn::Call;

std::shared_ptr<Flight> flight_for(const QueuedFollowUp& follow_up) {
    static std::mutex mutex;
    // Entries are never erased, so a pair of kind and subject keeps the same Flight, and with it
    // the same mutex, for the whole program run.
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<Flight>> flights;
    std::lock_guard lock(mutex);
    auto& f = flights[{follow_up.kind, follow_up.subject}];
    if (!f) f = std::make_shared<Flight>();
    return f;
}

// The caller holds flight.mutex and has seen that current is empty.
std::shared_ptr<Call> start_call(Flight& flight) {
    return flight.current = std::make_shared<Call>();
}

void end_call(Flight& flight, const std::shared_ptr<Call>& call, std::optional<Result<Json>> outcome,
              const std::string& failure) {
    {
        std::lock_guard lock(flight.mutex);
        // A given outcome wins, then what was stored during the call, then the failure text.
        if (!outcome) outcome = call->stored ? Result<Json>(*call->stored) : Result<Json>(fail(failure));
        call->outcome = std::move(*outcome);
        call->ended = true;
        if (flight.current == call) flight.current.reset();
    }
    flight.ended.notify_all();
}

}  // namespace

Result<Json> follow_up_call(const QueuedFollowUp& follow_up, const std::function<Result<Json>()>& call) {
    auto flight = flight_for(follow_up);
    std::shared_ptr<Call> mine;
    {
        std::unique_lock lock(flight->mutex);
        // The copied pointer keeps this Call alive after end_call resets current, so a waiter that
        // wakes late still reads its own call's outcome, even if another call has started.
        if (auto running = flight->current) {
            ++running->waiting;
            flight->ended.wait(lock, [&] { return running->ended; });
            --running->waiting;
            return running->outcome;
        }
        mine = start_call(*flight);
    }
    FollowUpTurn turn(flight, mine);  // ends the call for those who wait on every way out
    auto outcome = call();
    end_call(*flight, mine, outcome, "");
    return outcome;
}

std::optional<FollowUpTurn> try_follow_up_turn(const QueuedFollowUp& follow_up) {
    auto flight = flight_for(follow_up);
    std::lock_guard lock(flight->mutex);
    if (flight->current) return std::nullopt;
    auto call = start_call(*flight);
    return FollowUpTurn(flight, std::move(call));
}

void FollowUpTurn::end(const std::string& failure) {
    // A moved-from turn holds null pointers and must not lock: try_follow_up_turn still holds the
    // flight's mutex when its emptied temporary is destroyed.
    if (!call_ || !flight_) return;
    bool ended = false;
    {
        std::lock_guard lock(flight_->mutex);
        ended = call_->ended;
    }
    // end_call takes the same mutex, so it runs only after the block above has released it.
    if (!ended) end_call(*flight_, call_, std::nullopt, failure);
    call_.reset();
    flight_.reset();
}

FollowUpTurn& FollowUpTurn::operator=(FollowUpTurn&& other) noexcept {
    if (this != &other) {
        end("the call ended without an answer");
        flight_ = std::move(other.flight_);
        call_ = std::move(other.call_);
    }
    return *this;
}

FollowUpTurn::~FollowUpTurn() { end("the call ended without an answer"); }

std::size_t follow_up_waiting(const QueuedFollowUp& follow_up) {
    auto flight = flight_for(follow_up);
    std::lock_guard lock(flight->mutex);
    return flight->current ? flight->current->waiting : 0;
}

void note_follow_up_delivered(const QueuedFollowUp& follow_up, const Json& stored) {
    auto flight = flight_for(follow_up);
    std::lock_guard lock(flight->mutex);
    if (flight->current) flight->current->stored = stored;
}

}  // namespace quorlen::llm
