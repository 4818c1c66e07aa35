// Measures the sync server under a crowd that names a paired device without knowing its token:
// `addresses` x `per_address` connections from 127.0.1.x push bodies with a wrong signature,
// each trickling `rate` bytes a second (reconnecting when the server lets one go), while the
// paired phone sends signed pulls from 127.0.0.1. Prints how many pulls were answered 200 and
// how far this process's resident memory grew; exits 1 when a pull went unanswered. Loopback
// only; it ends after the pulls.
//
//   sync_crowd [--addresses 8] [--per-address 32] [--rate 17408] [--declared-mib 8]
//              [--pulls 60] [--interval-ms 500] [--unpaired 0]
// --unpaired 1: the crowd names a device that was never paired, for comparison.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "sync_server.h"

extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int addresses = 8;
    int per_address = 32;
    std::size_t rate = 17 * 1024;
    std::uint64_t declared_mib = 8;
    bool unpaired = false;
    int pulls = 60;
    int interval_ms = 500;
};

// Resident memory in bytes; under AddressSanitizer its quarantine of freed blocks is drained first.
std::int64_t vm_rss() {
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    return quorlen::platform::resident_bytes(::getpid());
}

int connect_from(std::uint16_t port, const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Server : quorlen::bench::PairedSyncServer {
    Server() : PairedSyncServer("phone-1") {}

    // One signed pull on a fresh connection: its status, or 0 when nothing came within 5 s.
    int pull(long n) {
        std::string target = "/changes?since=0&n=" + std::to_string(n);
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        auto res = client.Get(target, sign("GET", target, ""));
        return res ? res->status : 0;
    }
};

// The crowd: one thread keeps every connection trickling, and opens a new one for each that the
// server answers or closes.
struct Crowd {
    struct Member {
        std::string from;
        int fd = -1;
        std::string pending;  // what is still to send of this tick's share
    };
    std::vector<Member> members;
    std::uint16_t port;
    std::string head;
    std::size_t per_tick;
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::thread thread;

    Crowd(const Options& o, std::uint16_t p, const std::string& device) : port(p) {
        head = "POST /changes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nx-device-id: " + device +
               "\r\nx-timestamp: 1\r\nx-signature: AAAA\r\nContent-Length: " + std::to_string(o.declared_mib << 20) +
               "\r\n\r\n";
        per_tick = std::max<std::size_t>(1, o.rate / 10);
        for (int a = 1; a <= o.addresses; ++a)
            for (int i = 0; i < o.per_address; ++i) members.push_back({"127.0.1." + std::to_string(a), -1, {}});
        for (auto& m : members) open(m);
        thread = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop = true;
        thread.join();
        for (auto& m : members)
            if (m.fd >= 0) ::close(m.fd);
    }

    void open(Member& m) {
        if (m.fd >= 0) ::close(m.fd);
        m.fd = connect_from(port, m.from);
        m.pending = head;
    }

    void run() {
        auto next_tick = Clock::now();
        char sink[4096];
        while (!stop) {
            if (Clock::now() >= next_tick) {
                next_tick += std::chrono::milliseconds(100);
                for (auto& m : members) m.pending.append(per_tick, '{');
            }
            for (auto& m : members) {
                if (m.fd < 0) {
                    open(m);
                    ++reconnects;
                    continue;
                }
                ssize_t got = ::recv(m.fd, sink, sizeof sink, MSG_DONTWAIT);
                const bool waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN);
                if (!waiting) {
                    // Answered (a refusal) or closed: this member comes back on a new connection.
                    open(m);
                    ++reconnects;
                    continue;
                }
                if (m.pending.empty()) continue;
                ssize_t n = ::send(m.fd, m.pending.data(), m.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) m.pending.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
                    open(m);
                    ++reconnects;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (key == "--addresses") o.addresses = static_cast<int>(value);
        else if (key == "--per-address") o.per_address = static_cast<int>(value);
        else if (key == "--rate") o.rate = static_cast<std::size_t>(value);
        else if (key == "--declared-mib") o.declared_mib = static_cast<std::uint64_t>(value);
        else if (key == "--pulls") o.pulls = static_cast<int>(value);
        else if (key == "--interval-ms") o.interval_ms = static_cast<int>(value);
        else if (key == "--unpaired") o.unpaired = value != 0;
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    Server server;
    const auto baseline = vm_rss();
    std::int64_t peak = baseline;
    int answered = 0;
    {
        const std::string named = o.unpaired ? "never-paired" : server.device;
        Crowd crowd(o, server.port, named);
        // The crowd takes its places before the first pull.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < o.pulls; ++i) {
            if (server.pull(i) == 200) ++answered;
            peak = std::max(peak, vm_rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
        }
        std::printf("crowd: %zu connections from %d addresses naming %s with a wrong signature, %zu B/s each, "
                    "%llu MiB declared; %ld reconnects\n",
                    crowd.members.size(), o.addresses, named.c_str(), o.rate,
                    static_cast<unsigned long long>(o.declared_mib), crowd.reconnects.load());
    }
    std::printf("signed pulls answered 200: %d of %d\n", answered, o.pulls);
    std::printf("resident memory growth: %.1f MB (baseline %.1f MB, peak %.1f MB)\n", (peak - baseline) / 1e6,
                baseline / 1e6, peak / 1e6);
    return answered == o.pulls ? 0 : 1;
}
