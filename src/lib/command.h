#pragma once
// Commands: the registry of names and handlers, the call a host delivers, and the dispatcher.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/json_convert.h"
#include "core/result.h"
#include "lib/app.h"
#include "lib/command_activity.h"

namespace quorlen::lib {

enum class CommandKind {
    Sync,        // runs on the delivering (main) thread, one at a time; or in its lane (below)
    Async,       // runs on a thread of the runtime's blocking pool, so it may wait
    Dispatcher,  // carried out by the dispatcher itself, like Sync
};

// One call from the front end. `respond` answers it exactly once.
struct CommandCall {
    std::string name;
    Json args = Json::object();
    bool bytes_payload = false;  // the call carried raw bytes instead of an argument object
    std::string window = "main";
    std::function<void(Result<Json>)> respond;
    // Set for a call run in its lane: lets the lane's next calls go on (see Invocation).
    std::function<void()> leave_lane = {};
};

// Thrown by Invocation when an argument or state cannot be obtained; answered as its text.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a handler receives: typed access to its arguments and states, in declared order.
class Invocation {
public:
    Invocation(const CommandCall& call, AppHandle& app) : call_(&call), app_(&app) {}

    const std::string& command() const { return call_->name; }
    AppHandle& app() const { return *app_; }
    const std::string& window() const { return call_->window; }

    // A required argument; missing, null or ill-typed values throw ArgumentError.
    template <class T>
    T arg(std::string_view key) const {
        const Json* v = lookup(key);
        if (!v) throw_invalid(key, "command " + call_->name + " missing required key " + std::string(key));
        auto r = from_json<T>(*v);
        if (!r) throw_invalid(key, r.error());
        return std::move(*r);
    }

    // An optional argument: missing or null gives nullopt.
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        const Json* v = lookup(key);
        if (!v || v->is_null()) return std::nullopt;
        auto r = from_json<T>(*v);
        if (!r) throw_invalid(key, r.error());
        return std::move(*r);
    }

    // The whole argument object.
    const Json& args() const { return call_->args; }

    // Ends the exclusive part of a command run in a lane: the lane's next calls run from here on,
    // while this one finishes its work and still answers when it ends. No effect elsewhere.
    void leave_lane() const {
        if (call_->leave_lane) call_->leave_lane();
    }

    // A managed state; not registered throws ArgumentError with the state-not-managed text.
    template <class S>
    S& state(std::string_view key) const {
        S* s = app_->states().get<S>();
        if (!s)
            throw ArgumentError("state not managed for field `" + std::string(key) + "` on command `" + call_->name +
                                "`. You must call `.manage()` before using this command");
        return *s;
    }

private:
    const Json* lookup(std::string_view key) const;
    [[noreturn]] void throw_invalid(std::string_view key, const std::string& reason) const;

    const CommandCall* call_;
    AppHandle* app_;
};

using Handler = std::function<Result<Json>(Invocation&)>;

// What a command declares beside its handler.
struct CommandOptions {
    // Arguments that carry bytes as arrays of integers 0..255 (an audio slice). The hosts read
    // them from the call's text straight into bytes; the handler reads them as any argument,
    // with inv.arg<std::vector<std::uint8_t>>, and a value that is not such an array fails
    // there with the usual message.
    std::vector<std::string> byte_args = {};
    // A synchronous command whose work is long (a child process, a transcription, a wait for
    // the program's own run) names the exclusion it keeps instead of holding the thread that
    // serves the page: it runs on the blocking pool, one at a time and in arrival order with
    // the other commands of its lane, and still answers when its work ends.
    std::string lane = {};
};

class CommandRegistry {
public:
    struct Entry {
        std::string name;
        CommandKind kind;
        Handler handler;
        std::vector<std::string> byte_args;
        std::string lane;  // empty: a synchronous command runs on the main executor
    };

    // Adds a command; a name registered twice is a programming error and throws.
    void add(std::string name, CommandKind kind, Handler handler, CommandOptions options = {});
    void sync(std::string name, Handler handler, CommandOptions options = {}) {
        add(std::move(name), CommandKind::Sync, std::move(handler), std::move(options));
    }
    void async(std::string name, Handler handler, CommandOptions options = {}) {
        add(std::move(name), CommandKind::Async, std::move(handler), std::move(options));
    }

    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;
    size_t size() const { return entries_.size(); }

    // Reads the argument text of a call to `name` as a host receives it, the byte arguments
    // the command declares read straight into bytes.
    Result<Json> read_args(std::string_view name, std::string_view text, JsonReadOptions options = {}) const;

    // Every name some command declares as a byte argument, for a host that reads a call's
    // arguments before it knows the command; settle_byte_args then turns the byte values the
    // command did not declare back into the arrays they were.
    std::span<const std::string> byte_arg_names() const { return byte_arg_names_; }
    void settle_byte_args(std::string_view name, Json& args) const;

private:
    // Looked up by string_view without building a string per call.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
    std::vector<std::string> byte_arg_names_;
};

class Dispatcher {
public:
    Dispatcher(const CommandRegistry& registry, AppHandle& app) : registry_(&registry), app_(&app) {}

    // Hosts that own a main thread hand synchronous work to it through this executor;
    // without one, synchronous handlers run on the calling thread, one at a time.
    using MainExecutor = std::function<void(std::function<void()>)>;
    void set_main_executor(MainExecutor executor) { main_executor_ = std::move(executor); }

    // True: the call now belongs to the command's handler. False: no such command; the call
    // is left untouched for the host to answer with not_found_text().
    bool invoke_handler(CommandCall& call);

    // Delivers a call and answers unknown names too (hosts and tests use this).
    void deliver(CommandCall call);

    // Convenience for in-process callers: waits for the answer.
    Result<Json> invoke(std::string_view name, Json args = Json::object());

    static std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }
    // The answer of an async call that arrives after the runtime has shut down.
    static constexpr const char* kShuttingDownText = "the program is shutting down";

    AppHandle& app() const { return *app_; }
    const CommandRegistry& registry() const { return *registry_; }

    // Calls of a lane not answered yet: a host that quits lets them answer first.
    std::size_t lane_calls() const { return lane_calls_.load(); }

    // Told of every call taken and answered from here on. Set before the first call.
    void set_activity(std::shared_ptr<CommandActivity> activity) { activity_ = std::move(activity); }

private:
    struct Lane;
    void run_now(const CommandRegistry::Entry& entry, CommandCall call);
    void run_in_lane(const CommandRegistry::Entry& entry, CommandCall call);
    void drain(std::shared_ptr<Lane> lane);
    void hand_on(const std::shared_ptr<Lane>& lane);

    const CommandRegistry* registry_;
    AppHandle* app_;
    MainExecutor main_executor_;
    std::mutex sync_mutex_;
    std::mutex lanes_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
    std::atomic<std::size_t> lane_calls_{0};
    std::shared_ptr<CommandActivity> activity_;
};

// Runs a handler body with its invocation and turns failures into the call's answer.
Result<Json> run_handler(const Handler& handler, const CommandCall& call, AppHandle& app);

}  // namespace quorlen::lib
