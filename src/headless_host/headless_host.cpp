#include "headless_host/headless_host.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "schemes/schemes.h"

namespace quorlen::headless_host {

namespace {

constexpr const char* kTarget = "quorlen_desktop::headless";
constexpr const char* kJson = "application/json";

std::atomic<bool> g_signal_stop{false};

extern "C" void on_stop_signal(int) { g_signal_stop.store(true); }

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

// One reader of GET /events: the formatted events waiting to be written to it.
struct Subscriber {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> pending;
    bool closed = false;
};

constexpr const char* kPlaceholderPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Quorlen</title></head>\n"
    "<body><h1>Quorlen</h1><p>The back end is running without a display. Commands are served at "
    "POST /invoke/{command} with the bearer token from bridge.json.</p></body></html>\n";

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
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

struct HeadlessHost::Impl {
    Options options;
    httplib::Server server;
    std::string token = random_token();
    std::string url;
    std::filesystem::path bridge_file;
    AssetProvider assets;

    std::mutex main_mutex;
    std::condition_variable main_wake;
    std::deque<std::function<void()>> main_queue;
    bool stopping = false;
    bool loop_ended = false;
    std::mutex late_mutex;

    std::mutex subscribers_mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    int listener_id = 0;

    mutable std::mutex url_mutex;

    // Hands a synchronous command to the main thread; once the loop has ended, the calling
    // thread runs it so that no caller waits for ever.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(main_mutex);
            if (!loop_ended) {
                main_queue.push_back(std::move(task));
                main_wake.notify_one();
                return;
            }
        }
        std::lock_guard<std::mutex> late(late_mutex);
        task();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(main_mutex);
            stopping = true;
        }
        main_wake.notify_all();
    }

    void broadcast(const std::string& name, const Json& payload) {
        std::string frame = "event: " + name + "\ndata: " + dump_json(payload) + "\n\n";
        std::lock_guard<std::mutex> lock(subscribers_mutex);
        for (auto& s : subscribers) {
            {
                std::lock_guard<std::mutex> sl(s->mutex);
                s->pending.push_back(frame);
            }
            s->wake.notify_one();
        }
    }

    void close_subscribers() {
        std::lock_guard<std::mutex> lock(subscribers_mutex);
        for (auto& s : subscribers) {
            {
                std::lock_guard<std::mutex> sl(s->mutex);
                s->closed = true;
            }
            s->wake.notify_all();
        }
    }

    bool authorised(const httplib::Request& req, httplib::Response& res) {
        if (bearer_matches(req.get_header_value("Authorization"), token)) return true;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_content(dump_json(Json("Unauthorized")), kJson);
        return false;
    }

    void routes(startup::Shell& shell) {
        server.Post(R"(/invoke/(.+))", [this, &shell](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::string name = req.matches[1];
            lib::CommandCall call;
            call.name = name;
            if (!req.body.empty()) {
                auto args = parse_json(req.body);
                if (!args) {
                    res.status = 400;
                    res.set_content(dump_json(Json("invalid JSON arguments: " + args.error())), kJson);
                    return;
                }
                call.args = std::move(*args);
            }
            auto answer = std::make_shared<std::promise<Result<Json>>>();
            auto future = answer->get_future();
            call.respond = [answer](Result<Json> r) { answer->set_value(std::move(r)); };
            if (!shell.dispatcher().invoke_handler(call)) {
                res.status = 404;
                res.set_content(dump_json(Json(lib::Dispatcher::not_found_text(name))), kJson);
                return;
            }
            auto result = future.get();
            if (result) {
                res.status = 200;
                res.set_content(dump_json(*result), kJson);
            } else {
                res.status = 400;
                res.set_content(dump_json(Json(result.error())), kJson);
            }
        });

        server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            auto sub = std::make_shared<Subscriber>();
            sub->pending.push_back(": connected\n\n");
            {
                std::lock_guard<std::mutex> lock(subscribers_mutex);
                subscribers.push_back(sub);
            }
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [sub](size_t, httplib::DataSink& sink) {
                    std::unique_lock<std::mutex> lock(sub->mutex);
                    sub->wake.wait_for(lock, std::chrono::seconds(15),
                                       [&] { return sub->closed || !sub->pending.empty(); });
                    if (sub->closed) {
                        sink.done();
                        return false;
                    }
                    if (sub->pending.empty()) sub->pending.push_back(": keep-alive\n\n");
                    while (!sub->pending.empty()) {
                        std::string frame = std::move(sub->pending.front());
                        sub->pending.pop_front();
                        if (!sink.write(frame.data(), frame.size())) return false;
                    }
                    return true;
                },
                [this, sub](bool) {
                    std::lock_guard<std::mutex> lock(subscribers_mutex);
                    std::erase(subscribers, sub);
                });
        });

        server.Get(R"(/scheme/([^/]+)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorised(req, res)) return;
            std::string scheme = req.matches[1];
            // The handlers see the URI as sent: the raw target, percent escapes and query kept.
            std::string prefix = "/scheme/" + scheme + "/";
            std::string rest = req.target.starts_with(prefix) ? req.target.substr(prefix.size()) : req.matches[2].str();
            auto answer = schemes::handle(scheme, scheme + "://" + rest);
            res.status = answer.status;
            std::string type;
            for (auto& [k, v] : answer.headers) {
                if (k == "Content-Type") type = v;
                else if (k != "Content-Length") res.set_header(k, v);
            }
            res.set_content(std::move(answer.body), type.empty() ? "application/octet-stream" : type);
        });

        server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            if (assets) {
                if (auto asset = assets(req.path)) {
                    for (auto& [k, v] : asset->headers) res.set_header(k, v);
                    res.set_content(std::move(asset->body), asset->content_type);
                    return;
                }
            }
            if (req.path == "/" || req.path == "/index.html") {
                res.set_content(kPlaceholderPage, "text/html; charset=utf-8");
                return;
            }
            res.status = 404;
            res.set_content("Not found", "text/plain");
        });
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

void HeadlessHost::request_exit() { impl_->stop(); }

int HeadlessHost::run(startup::Shell& shell, const std::function<Status()>& ready) {
    Impl& d = *impl_;
    shell.attach_host(*this);
    shell.dispatcher().set_main_executor([&d](std::function<void()> task) { d.post(std::move(task)); });
    d.listener_id = shell.events().add_listener(
        [&d](const std::string& name, const Json& payload) { d.broadcast(name, payload); });

    // A stop request from here on ends the loop cleanly; one that arrives while the back end
    // comes up is honoured once it is up.
    g_signal_stop.store(false);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    // The back end comes up before the first request can be served.
    if (auto hooked = ready(); !hooked) startup::fatal("Failed to setup app: " + hooked.error());

    d.server.set_tcp_nodelay(true);
    d.routes(shell);
    int port = d.options.port == 0 ? d.server.bind_to_any_port("127.0.0.1")
                                   : (d.server.bind_to_port("127.0.0.1", d.options.port) ? d.options.port : -1);
    if (port <= 0)
        startup::fatal("error while running the application: cannot listen on 127.0.0.1:" +
                       std::to_string(d.options.port));
    {
        std::lock_guard<std::mutex> lock(d.url_mutex);
        d.url = "http://127.0.0.1:" + std::to_string(port);
    }
    d.bridge_file = platform::user_data_dir() / "bridge.json";
    Json bridge = Json::object();
    bridge["url"] = d.url;
    bridge["token"] = d.token;
    if (auto written = write_file_atomic(d.bridge_file, dump_json(bridge, true) + "\n",
                                         fs::perms::owner_read | fs::perms::owner_write);
        !written)
        startup::fatal("error while running the application: cannot write " + d.bridge_file.string() + ": " +
                       written.error());
    log::info(kTarget, "headless bridge listening on {} (token in {})", d.url, d.bridge_file.string());

    std::thread server_thread([&d] { d.server.listen_after_bind(); });

    // The main thread runs the synchronous commands, one at a time.
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(d.main_mutex);
            d.main_wake.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return d.stopping || !d.main_queue.empty(); });
            if (g_signal_stop.load()) d.stopping = true;
            if (d.main_queue.empty()) {
                if (d.stopping) {
                    d.loop_ended = true;
                    break;
                }
                continue;
            }
            task = std::move(d.main_queue.front());
            d.main_queue.pop_front();
        }
        task();
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    d.close_subscribers();
    d.server.stop();
    server_thread.join();
    shell.events().remove_listener(d.listener_id);
    std::error_code ec;
    std::filesystem::remove(d.bridge_file, ec);
    log::info(kTarget, "headless bridge stopped");
    return 0;
}

}  // namespace quorlen::headless_host
