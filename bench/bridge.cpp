// Round trip of one command through the headless bridge over a kept-alive connection, beside a
// bare cpp-httplib server answering a fixed JSON text on the same kind of connection, measured
// in the same run. The figure is the median round trip; "x_reference" is the bridge's median
// over the faster reference's.
//
// The reference runs twice: with the library's defaults, and with TCP_NODELAY as well (the one
// option the old bridge set). With the defaults, Nagle's algorithm holds the second write of
// each answer until the client's delayed acknowledgement, some 40 ms, which would flatter any
// server compared with it; the ratio is therefore taken against the faster of the two.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "headless_host/headless_host.h"
#include "startup/shell.h"

namespace fs = std::filesystem;
using namespace quorlen;
using Clock = std::chrono::steady_clock;

namespace {

// Times `call` once per iteration and reports the median in microseconds.
template <class Call>
double run_round_trips(benchmark::State& state, Call&& call) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!call()) {
            state.SkipWithError("a round trip failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    if (micros.empty()) return 0;
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    const double p50 = micros[micros.size() / 2];
    state.counters["p50_us"] = p50;
    return p50;
}

// The references' medians of this run, by argument.
double g_reference_p50[2] = {0, 0};

double best_reference() {
    double best = 0;
    for (double p : g_reference_p50)
        if (p > 0 && (best == 0 || p < best)) best = p;
    return best;
}

// Arg 0: library defaults; 1: defaults and TCP_NODELAY.
void BM_ReferenceHttplibKeepAlive(benchmark::State& state) {
    httplib::Server server;
    if (state.range(0) == 1) server.set_tcp_nodelay(true);
    server.Post("/invoke/get_platform", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("\"linux\"", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const double p50 = run_round_trips(state, [&] {
        auto r = client.Post("/invoke/get_platform", "", "application/json");
        return r && r->status == 200;
    });
    g_reference_p50[state.range(0)] = p50;
    server.stop();
    listener.join();
}
BENCHMARK(BM_ReferenceHttplibKeepAlive)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BridgeGetPlatformKeepAlive(benchmark::State& state) {
    const fs::path home = fs::temp_directory_path() / ("quorlen-bench-bridge-" + std::to_string(::getpid()));
    fs::create_directories(home / "share");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    {
        startup::Shell shell;
        startup::prepare(shell);
        headless_host::HeadlessHost host({0});
        std::thread loop([&] { host.run(shell, [] { return Status{}; }); });
        std::optional<Json> bridge;
        while (!bridge) {
            if (auto text = read_file(home / "share" / "Quorlen" / "bridge.json"))
                if (auto j = parse_json(*text); j && j->contains("token")) bridge = *j;
            if (!bridge) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string url = (*bridge)["url"];
        httplib::Client client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
        client.set_keep_alive(true);
        const httplib::Headers auth{{"Authorization", "Bearer " + (*bridge)["token"].get<std::string>()}};
        const double p50 = run_round_trips(state, [&] {
            auto r = client.Post("/invoke/get_platform", auth, "", "application/json");
            return r && r->status == 200;
        });
        if (const double reference = best_reference(); reference > 0) {
            state.counters["reference_p50_us"] = reference;
            state.counters["x_reference"] = p50 / reference;
        }
        host.request_exit();
        loop.join();
    }
    fs::remove_all(home);
}
BENCHMARK(BM_BridgeGetPlatformKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
