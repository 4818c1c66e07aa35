/*
 * Keeps one process-wide table of the cancel flags of running calls, keyed by request id, and
 * beside it a short list of ids cancelled before their call began. A StreamCall enters its flag
 * when built and removes it when destroyed, while cancel_stream_call raises the flags it finds.
 * One mutex guards both, so a cancel either finds the call registered or leaves its id for the
 * constructor to find.
 */
#include "llm/stream_calls.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "lib/command.h"

namespace quorlen::llm {
namespace {

struct Calls {
    std::mutex mutex;
    // A multimap, since calls may share an id; a cancel then raises the flag of each.
    std::multimap<std::string, std::shared_ptr<net::CancelFlag>> running;
    std::deque<std::string> cancelled_early;  // the newest few, oldest first
    static constexpr std::size_t kEarlyKept = 64;
};
Calls& calls() {
    static Calls c;
    return c;
}

}  // namespace

StreamCall::StreamCall(std::optional<std::string> id) : id_(std::move(id)), flag_(std::make_shared<net::CancelFlag>()) {
    if (!id_) return;
    auto& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // An early cancel is used up by the first call with that id.
    if (auto it = std::find(c.cancelled_early.begin(), c.cancelled_early.end(), *id_); it != c.cancelled_early.end()) {
        c.cancelled_early.erase(it);
        flag_->cancel();
    }
    c.running.emplace(*id_, flag_);
}

StreamCall::~StreamCall() {
    if (!id_) return;
    auto& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto [from, to] = c.running.equal_range(*id_);
    // Match by flag, not id, or another call's entry could go.
    for (auto it = from; it != to; ++it)
        if (it->second == flag_) {
            c.running.erase(it);
            break;
        }
}

bool cancel_stream_call(const std::string& id) {
    auto& c = calls();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto [from, to] = c.running.equal_range(id);
    if (from == to) {
        c.cancelled_early.push_back(id);
        if (c.cancelled_early.size() > Calls::kEarlyKept) c.cancelled_early.pop_front();
        return false;
    }
    for (auto it = from; it != to; ++it) it->second->cancel();
    return true;
}

void register_stream_call_commands(lib::CommandRegistry& registry) {
    registry.sync("llm_cancel_stream", [](lib::Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("requestId");
        return Json(cancel_stream_call(id));
    });
}

}  // namespace quorlen::llm
