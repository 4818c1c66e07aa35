/*
 * Registers commands by name and runs each call where its kind requires. A call enters through
 * deliver or invoke, and invoke_handler looks up its entry and sends it to the blocking pool, a
 * lane's queue, the main executor or the calling thread. Those paths meet in run_now, which runs
 * the handler through run_handler and passes the result to the call's respond. Lanes share a map
 * under lanes_mutex_, while each lane guards its own queue and draining flag. Queued calls keep
 * pointers to registry entries, so the registry must outlive them.
 */
#include "lib/command.h"

#include <algorithm>
#include <deque>
#include <future>
#include <optional>

#include "core/log.h"

namespace quorlen::lib {

const Json* Invocation::lookup(std::string_view key) const {
    // Checked before the key is looked up, so an optional argument also fails on a bytes payload
    // instead of reading as absent.
    if (call_->bytes_payload)
        throw_invalid(key, "command " + call_->name + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    if (!call_->args.is_object()) return nullptr;
    auto it = call_->args.find(std::string(key));
    return it == call_->args.end() ? nullptr : &*it;
}

void Invocation::throw_invalid(std::string_view key, const std::string& reason) const {
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_->name + "`: " + reason);
}

void CommandRegistry::add(std::string name, CommandKind kind, Handler handler, CommandOptions options) {
    if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
    for (const auto& arg : options.byte_args)
        if (std::find(byte_arg_names_.begin(), byte_arg_names_.end(), arg) == byte_arg_names_.end())
            byte_arg_names_.push_back(arg);
    // invoke_handler tests for Async before it looks at the lane, so a lane named here would have
    // no effect.
    if (!options.lane.empty() && kind == CommandKind::Async)
        throw std::logic_error("an asynchronous command runs in no lane: " + name);
    Entry entry{name, kind, std::move(handler), std::move(options.byte_args), std::move(options.lane)};
    entries_.emplace(std::move(name), std::move(entry));
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

Result<Json> CommandRegistry::read_args(std::string_view name, std::string_view text, JsonReadOptions options) const {
    const auto* entry = find(name);
    // The span views the entry's own list without copying it. An unknown name gets an empty span,
    // so its text still parses and the dispatcher can answer for the name later.
    options.byte_members = entry ? std::span<const std::string>(entry->byte_args) : std::span<const std::string>();
    options.byte_members_of = {};
    return parse_json(text, options);
}

void CommandRegistry::settle_byte_args(std::string_view name, Json& args) const {
    if (!args.is_object()) return;
    const auto* entry = find(name);
    // Only top-level values are visited. For an undeclared key, the bytes 1 and 255 become the
    // array [1, 255] again.
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!it->is_binary()) continue;
        if (entry && std::find(entry->byte_args.begin(), entry->byte_args.end(), it.key()) != entry->byte_args.end())
            continue;
        Json array = Json::array();
        for (const std::uint8_t b : it->get_binary()) array.push_back(b);
        *it = std::move(array);
    }
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, _] : entries_) out.push_back(name);
    return out;
}

// ArgumentError is caught first because it is also a std::exception; it is answered without an
// error log, unlike other failures.
Result<Json> run_handler(const Handler& handler, const CommandCall& call, AppHandle& app) {
    Invocation inv(call, app);
    try {
        return handler(inv);
    } catch (const ArgumentError& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        log::error("quorlen::dispatcher", "command {} failed: {}", call.name, e.what());
        return fail(e.what());
    } catch (...) {
        log::error("quorlen::dispatcher", "command {} failed", call.name);
        return fail("command failed");
    }
}

void Dispatcher::run_now(const CommandRegistry::Entry& entry, CommandCall call) {
    auto answer = run_handler(entry.handler, call, *app_);
    if (call.respond) call.respond(std::move(answer));
}

// The calls of one lane, run by one task of the blocking pool at a time, in arrival order.
struct Dispatcher::Lane {
    struct Queued {
        const CommandRegistry::Entry* entry;
        CommandCall call;
    };
    std::mutex mutex;
    std::deque<Queued> queue;
    // Guarded by mutex. True from the moment a task is being started until the queue is found
    // empty, which keeps a second task from draining the same lane.
    bool draining = false;
};

void Dispatcher::run_in_lane(const CommandRegistry::Entry& entry, CommandCall call) {
    std::shared_ptr<Lane> lane;
    {
        std::lock_guard lock(lanes_mutex_);
        auto& slot = lanes_[entry.lane];
        if (!slot) slot = std::make_shared<Lane>();
        lane = slot;
    }
    // Counted before the call is queued: a running drain could otherwise finish it first and take
    // the unsigned count below zero.
    ++lane_calls_;
    {
        std::lock_guard lock(lane->mutex);
        lane->queue.push_back({&entry, std::move(call)});
        // The task already draining will reach this call.
        if (lane->draining) return;
        lane->draining = true;
    }
    hand_on(lane);
}

// Starts a task that runs the lane's queued calls (the lane is marked draining).
void Dispatcher::hand_on(const std::shared_ptr<Lane>& lane) {
    if (app_->runtime().spawn_blocking([this, lane] { drain(lane); })) return;
    std::deque<Lane::Queued> left;
    {
        std::lock_guard lock(lane->mutex);
        // Emptied under the lock but answered after it, so a respond callback never runs while the
        // lane is locked.
        left.swap(lane->queue);
        lane->draining = false;
    }
    for (auto& q : left) {
        if (q.call.respond) q.call.respond(fail(kShuttingDownText));
        --lane_calls_;
    }
}

void Dispatcher::drain(std::shared_ptr<Lane> lane) {
    while (true) {
        std::optional<Lane::Queued> next;
        {
            std::lock_guard lock(lane->mutex);
            if (lane->queue.empty()) {
                // Cleared under the same lock as the empty check, so a new call is either seen
                // here or finds false and starts a task.
                lane->draining = false;
                return;
            }
            next.emplace(std::move(lane->queue.front()));
            lane->queue.pop_front();
        }
        // A call that leaves its lane hands the lane's next calls to another task.
        auto left = std::make_shared<std::atomic<bool>>(false);
        next->call.leave_lane = [this, lane, left] {
            // Only the first leave hands the lane on; a repeat would start a second drain beside
            // the first.
            if (left->exchange(true)) return;
            {
                std::lock_guard lock(lane->mutex);
                if (lane->queue.empty()) {
                    lane->draining = false;
                    return;
                }
            }
            hand_on(lane);
        };
        run_now(*next->entry, std::move(next->call));
        --lane_calls_;
        // After a leave, this task no longer owns the lane. With A and B queued, A leaving starts
        // B on another task, and looping here could run a third call beside B.
        if (left->load()) return;
    }
}

bool Dispatcher::invoke_handler(CommandCall& call) {
    const auto* entry = registry_->find(call.name);
    if (!entry) return false;
    if (activity_) {
        activity_->taken();
        // Wrapped only once the command is known, so an unknown name leaves the call untouched and
        // uncounted.
        call.respond = [activity = activity_, respond = std::move(call.respond)](Result<Json> answer) {
            if (respond) respond(std::move(answer));
            activity->answered();
        };
    }
    if (entry->kind == CommandKind::Async) {
        // Async handlers wait on the network, the credential store, child processes and disks;
        // on the blocking pool each such wait holds only its own thread, never another command.
        auto respond = call.respond;
        bool started = app_->runtime().spawn_blocking(
            [this, entry, call = std::move(call)]() mutable { run_now(*entry, std::move(call)); });
        // The call was moved into the task, so the copied respond gives the answer when the pool
        // refuses it.
        if (!started && respond) respond(fail(kShuttingDownText));
        return true;
    }
    if (!entry->lane.empty()) {
        run_in_lane(*entry, std::move(call));
        return true;
    }
    if (main_executor_) {
        main_executor_([this, entry, call = std::move(call)]() mutable { run_now(*entry, std::move(call)); });
    } else {
        // Held through the handler and its answer, so neither may dispatch another such command on
        // this thread.
        std::lock_guard<std::mutex> lock(sync_mutex_);
        run_now(*entry, std::move(call));
    }
    return true;
}

void Dispatcher::deliver(CommandCall call) {
    if (!invoke_handler(call)) {
        if (call.respond) call.respond(fail(not_found_text(call.name)));
    }
}

Result<Json> Dispatcher::invoke(std::string_view name, Json args) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    CommandCall call;
    call.name = std::string(name);
    call.args = std::move(args);
    call.respond = [promise](Result<Json> r) { promise->set_value(std::move(r)); };
    deliver(std::move(call));
    return future.get();
}

}  // namespace quorlen::lib
