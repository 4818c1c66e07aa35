/*
 * Gives the desktop a stored sync identity and finds the name and IPv4 address it goes by. On
 * first use the computer name is slugged into a device id with a random suffix and saved; later
 * calls read that row back, so renaming the computer changes neither field. The address lookup is
 * independent of the database and asks the kernel's routing instead.
 */
#include "sync/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>

#include "core/utf8.h"
#include "sync/crypto.h"

namespace quorlen::sync {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // Invalid UTF-8 counts as unset, so the caller moves on to its next source.
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string slug(std::string_view text, std::string_view fallback) {
    std::string out;
    bool last_dash = false;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // One character, however many bytes it takes, is one non-ASCII "other".
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (c < 0x80 && std::isalnum(c)) {
            out += static_cast<char>(std::tolower(c));
            last_dash = false;
        } else if (!last_dash) {
            out += '-';
            last_dash = true;
        }
        // A cut-off last character may push the index past the end, which just ends the loop.
        // "Zoë's PC" gives "zo-s-pc": the two bytes of "ë" and the apostrophe share one dash.
        i += len;
    }
    std::size_t begin = out.find_first_not_of('-');
    // Reached for empty text or text without ASCII letters or digits; the fallback is returned as
    // given, not slugged.
    if (begin == std::string::npos) return std::string(fallback);
    std::size_t end = out.find_last_not_of('-');
    return out.substr(begin, end - begin + 1);
}

std::optional<std::string> computer_name() {
    if (auto name = env_text("COMPUTERNAME")) return name;
    if (auto name = env_text("HOSTNAME")) return name;
    // Linux shells rarely export HOSTNAME: the kernel's host name is what the user calls this
    // computer.
    char host[256] = {};
    // The byte held back stays zero, so a truncated name is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8(host)) return std::string(host);
    return std::nullopt;
}

Result<SyncIdentity> ensure_self(db::Connection& conn) {
    {
        auto stmt = QTRY(conn.prepare("SELECT device_id, display_name FROM sync_self WHERE id = 1"));
        if (QTRY(stmt.step())) return SyncIdentity{stmt.get_text(0), stmt.get_text(1)};
    }
    std::string name = computer_name().value_or("desktop");
    char suffix[8];
    // The mask keeps the suffix at four digits, so it fits the buffer: 0x2b becomes "002b".
    std::snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(random_u32() & 0xFFFF));
    SyncIdentity identity{"desktop-" + slug(name, "device") + "-" + suffix, name};
    QTRY(conn.execute("INSERT INTO sync_self (id, device_id, display_name) VALUES (1, ?1, ?2)", identity.device_id,
                      identity.display_name));
    return identity;
}

std::optional<std::string> local_ip_address() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    // Any public address does: connecting a UDP socket sends nothing, it only picks the route.
    ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting makes the kernel choose the source address, so getsockname must come last.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
        std::uint32_t addr = ntohl(local.sin_addr.s_addr);
        if ((addr >> 24) != 127 && addr != 0) {
            char text[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace quorlen::sync
