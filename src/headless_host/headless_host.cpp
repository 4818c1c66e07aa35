#include "headless_host/headless_host.h"

#include <cstdlib>

#include <asio/steady_timer.hpp>

#include <algorithm>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "headless_host/downloads.h"
#include "headless_host/routes.h"
#include "headless_host/server.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/stop_signals.h"

namespace quorlen::headless_host {

namespace {

constexpr const char* kTarget = "quorlen_desktop::headless";

// How long a stopping bridge lets event streams take their last chunk.
constexpr std::chrono::seconds kDrain{1};
// How long a stopping bridge waits for the long commands under way to answer: the quit has ended
// their children, so they end soon after, and their callers hear why.
constexpr std::chrono::milliseconds kLongCommandsGrace = platform::kChildGrace + std::chrono::seconds(2);

std::string random_token() {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

AssetProvider front_end_assets(const config::AssetProvider& assets, std::string configured_policy) {
    return [&assets, policy = std::move(configured_policy)](std::string_view path) -> std::optional<Asset> {
        auto served = config::serve_asset(assets, policy, path);
        if (!served) return std::nullopt;
        Asset asset{served->mime_type, std::move(served->body), {}};
        if (asset.content_type.starts_with("text/") || asset.content_type == "image/svg+xml")
            asset.content_type += "; charset=utf-8";
        if (served->content_security_policy)
            asset.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        return asset;
    };
}

bool bearer_matches(std::string_view header, std::string_view token) {
    constexpr std::string_view prefix = "Bearer ";
    if (token.empty() || !header.starts_with(prefix)) return false;
    std::string_view presented = header.substr(prefix.size());
    if (presented.size() != token.size()) return false;
    return crypto::equal_constant_time(presented, token);
}

struct HeadlessHost::Impl {
    Options options;
    std::string token = random_token();
    std::string url;
    mutable std::mutex url_mutex;
    std::optional<bool> window_theme;  // under url_mutex
    std::filesystem::path bridge_file;
    AssetProvider assets;
    // Shared with callbacks that may outlive the host (see Loop).
    std::shared_ptr<http::Loop> loop = std::make_shared<http::Loop>();
    std::function<void()> stop;  // set while run() serves; called on the I/O thread

    http::ServerLimits limits() const {
        http::ServerLimits l;
        l.timeouts.header = options.header_timeout;
        l.timeouts.idle = options.idle_timeout;
        l.max_connections = options.max_connections;
        l.max_per_address = options.max_connections_per_address;
        // Streams and bodies still arriving each get a quarter of a client's connections at
        // most, so commands always find room beside them.
        l.max_streams = std::max<std::size_t>(1, options.max_connections_per_address / 4);
        l.max_bodies_per_address = std::max<std::size_t>(1, options.max_connections_per_address / 4);
        l.request.max_body = options.max_body_bytes;
        return l;
    }

    void write_bridge_file() {
        bridge_file = platform::user_data_dir() / "bridge.json";
        Json bridge = Json::object();
        bridge["url"] = url;
        bridge["token"] = token;
        // Made again at every start: a power cut that loses it loses nothing.
        if (auto written = replace_file_atomic(bridge_file, dump_json(bridge, true) + "\n",
                                             fs::perms::owner_read | fs::perms::owner_write);
            !written)
            startup::fatal("error while running the application: cannot write " + bridge_file.string() + ": " +
                           written.error());
    }
};

HeadlessHost::HeadlessHost(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::set_asset_provider(AssetProvider provider) { impl_->assets = std::move(provider); }

std::string HeadlessHost::url() const {
    std::lock_guard<std::mutex> lock(impl_->url_mutex);
    return impl_->url;
}

std::filesystem::path HeadlessHost::bridge_file() const { return impl_->bridge_file; }

Status HeadlessHost::open_url(const std::string& url) { return platform::open_with_default_handler(url); }

Result<std::optional<std::string>> HeadlessHost::pick_save_file(const std::string&, const std::string& suggested_name,
                                                                const std::vector<FileFilter>&) {
    auto path = QTRY(save_destination(suggested_name));
    log::info(kTarget, "no window to ask in: saving to {}", path.string());
    return std::optional<std::string>(path.string());
}

Status HeadlessHost::set_window_theme(std::optional<bool> dark) {
    std::lock_guard<std::mutex> lock(impl_->url_mutex);
    impl_->window_theme = dark;
    log::info(kTarget, "window appearance: {}", dark ? (*dark ? "dark" : "light") : "system");
    return {};
}

std::optional<bool> HeadlessHost::window_theme() const {
    std::lock_guard<std::mutex> lock(impl_->url_mutex);
    return impl_->window_theme;
}

Result<std::optional<std::string>> HeadlessHost::pick_file(const std::string&, const std::vector<FileFilter>&) {
    const char* scripted = std::getenv("QUORLEN_HEADLESS_OPEN_FILE");
    if (!scripted || !*scripted) return fail("no file dialog is available");
    return std::optional<std::string>(scripted);
}

// A request made while the back end comes up is honoured once the loop runs.
void HeadlessHost::request_exit() {
    auto stop = [impl = impl_.get()] {
        if (auto stop = std::exchange(impl->stop, nullptr)) stop();
    };
    impl_->loop->post(stop);
}

int HeadlessHost::run(startup::Shell& shell, const std::function<Status()>& ready) {
    Impl& d = *impl_;
    std::shared_ptr<http::Loop> loop = d.loop;
    shell.attach_host(*this);
    // Short synchronous commands run on this thread, the I/O thread: one asked for by a request
    // is run where the request was read, with no hop. Long ones (a transcription, a stop's
    // conversions) run in their lanes on the blocking pool, so this thread goes on serving
    // pages, events and other commands meanwhile. Once the loop has ended, the calling thread
    // runs a short one, one at a time, so that no caller waits for ever.
    shell.dispatcher().set_main_executor([loop](std::function<void()> task) {
        if (loop->on_loop_thread()) {
            task();
            return;
        }
        if (loop->post(task)) return;
        std::lock_guard<std::mutex> lock(loop->late);
        task();
    });

    // A stop signal from here on ends the loop cleanly; one that arrives while the back end
    // comes up is honoured once it is up. It is seen off the loop: a synchronous command may
    // hold the loop while it waits on a child, and ending the children lets it return.
    std::optional<platform::StopSignals> signals(std::in_place, [this, &shell] {
        request_exit();
        shell.begin_quit();
    });

    // The back end comes up before the first request can be served.
    if (auto hooked = ready(); !hooked) startup::fatal("Failed to setup app: " + hooked.error());

    {
        BridgeRoutes routes(loop, shell, d.token, d.assets);
        http::Server server(loop, routes, d.limits());
        auto port = server.listen(d.options.port);
        if (!port)
            startup::fatal("error while running the application: cannot listen on 127.0.0.1:" +
                           std::to_string(d.options.port) + ": " + port.error());
        routes.set_port(*port);
        {
            std::lock_guard<std::mutex> lock(d.url_mutex);
            d.url = "http://127.0.0.1:" + std::to_string(*port);
        }
        const int listener = shell.events().add_listener([loop, &routes](const std::string& name, const Json& payload) {
            auto chunk = BridgeRoutes::event_chunk(name, payload);
            if (loop->on_loop_thread()) {
                routes.broadcast(chunk);
                return;
            }
            auto deliver = [&routes, chunk] { routes.broadcast(chunk); };
            loop->post(deliver);
        });
        d.write_bridge_file();
        log::info(kTarget, "headless bridge listening on {} (token in {})", d.url, d.bridge_file.string());

        // Stopping closes the listener and every connection; streams get their last chunk and
        // a moment to send it.
        asio::steady_timer drain(loop->context);
        http::Clock::time_point drain_until;
        std::function<void()> wait_for_drain = [&] {
            if (server.open_connections() == 0 || http::Clock::now() >= drain_until) {
                loop->context.stop();
                return;
            }
            drain.expires_after(std::chrono::milliseconds(10));
            drain.async_wait([&](std::error_code ec) {
                if (!ec) wait_for_drain();
            });
        };
        asio::steady_timer answering(loop->context);
        http::Clock::time_point answer_until;
        std::function<void()> wait_for_long_commands = [&] {
            const bool answered = shell.dispatcher().lane_calls() == 0;
            if (answered || http::Clock::now() >= answer_until) {
                // A call counts as answered once its answer is handed to this thread, which may
                // not have written it yet: draining keeps the connections that wait for an
                // answer until it is written (or the drain ends), and closes the rest.
                if (answered) server.drain();
                else server.stop();
                drain_until = http::Clock::now() + kDrain;
                wait_for_drain();
                return;
            }
            answering.expires_after(std::chrono::milliseconds(10));
            answering.async_wait([&](std::error_code ec) {
                if (!ec) wait_for_long_commands();
            });
        };
        d.stop = [&] {
            answer_until = http::Clock::now() + kLongCommandsGrace;
            wait_for_long_commands();
        };
        loop->context.run();

        // Work queued before the end still runs (a command's caller gets its answer);
        // nothing new is queued from here on.
        d.stop = nullptr;
        loop->end();
        loop->context.restart();
        loop->context.poll();
        drain.cancel();
        answering.cancel();
        shell.events().remove_listener(listener);
    }
    // The connections closed above hand back their aborted operations.
    loop->context.restart();
    loop->context.poll();
    signals.reset();
    std::error_code ec;
    std::filesystem::remove(d.bridge_file, ec);
    log::info(kTarget, "headless bridge stopped");
    return 0;
}

}  // namespace quorlen::headless_host
