/*
 * Collects memory, processor count and GPU vendor from the kernel's text files below a given root
 * and stores them as one database row. probe_hardware drives it: gather_capabilities fills the
 * record, persist_capabilities writes it, and a failure in either is logged and ends the probe.
 * Only the memory total is indispensable while gathering; the other readings have fallbacks. After
 * a failed gathering nothing is written, so a row from an earlier launch stays as it was.
 */
#include "llm/hardware_probe.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "platform/desktop.h"

namespace quorlen::llm {
namespace {

constexpr const char* kHardwareProbeLog = "quorlen_desktop_lib::llm::hardware_probe";

std::filesystem::path under(const std::filesystem::path& root, const char* path) { return root / path; }

// "0-3,8,10-11" -> 7.
int count_cpu_list(std::string_view text) {
    int count = 0;
    std::stringstream in{std::string(text)};
    std::string part;
    while (std::getline(in, part, ',')) {
        auto dash = part.find('-');
        // stoi throws on a part that is not a number; the part is then skipped and the rest still
        // count. It stops at the first character after the digits, so the file's closing line feed
        // does no harm.
        try {
            if (dash == std::string::npos) {
                (void)std::stoi(part);
                ++count;
            } else {
                int a = std::stoi(part.substr(0, dash));
                int b = std::stoi(part.substr(dash + 1));
                // Both ends belong to the range: "0-3" adds 3 - 0 + 1 = 4, and with "8" adding 1
                // and "10-11" adding 2 the sum is 7. A reversed range adds nothing.
                if (b >= a) count += b - a + 1;
            }
        } catch (...) {
        }
    }
    return count;
}

}  // namespace

std::string gpu_vendor_for_pci_id(unsigned vendor_id) {
    switch (vendor_id) {
        case 0x10DE: return "nvidia";
        case 0x1002:
        case 0x1022: return "amd";
        case 0x8086: return "intel";
        case 0x106B: return "apple";
        default: return "none";
    }
}

Result<SystemCapabilities> gather_capabilities(const std::filesystem::path& root) {
    SystemCapabilities caps;
    auto meminfo = read_file(under(root, "proc/meminfo"));
    if (!meminfo) return fail("cannot read memory information: " + meminfo.error());
    std::optional<double> total_kb, available_kb;
    std::stringstream lines(*meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        // A line such as "MemTotal: 16777216 kB" splits into its key, colon included, and the
        // number; the unit is left unread.
        std::stringstream fields(line);
        std::string key;
        double value = 0;
        fields >> key >> value;
        if (key == "MemTotal:") total_kb = value;
        else if (key == "MemAvailable:") available_kb = value;
    }
    if (!total_kb) return fail("no MemTotal in meminfo");
    // From kB to bytes to GiB: 16777216 * 1024 / 1073741824 = 16.0.
    caps.total_ram_gb = *total_kb * 1024.0 / 1073741824.0;
    // Without a MemAvailable line the available memory is recorded as 0, whereas a missing total
    // fails the whole probe.
    caps.available_ram_gb = available_kb.value_or(0) * 1024.0 / 1073741824.0;

    auto online = read_file(under(root, "sys/devices/system/cpu/online"));
    caps.cpu_cores = online ? count_cpu_list(*online) : 0;
    // Covers an unreadable list as well as one without a usable number. sysconf reports -1 on
    // failure, so the max keeps the count at 1 or more.
    if (caps.cpu_cores <= 0) caps.cpu_cores = static_cast<std::int32_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));

    // Several adapters: a discrete card (NVIDIA, AMD) is preferred to Intel's integrated one.
    std::vector<std::string> vendors;
    std::error_code ec;
    // With ec a folder that cannot be opened gives an empty loop instead of an exception, and the
    // vendor ends up as "none".
    for (const auto& dir : std::filesystem::directory_iterator(under(root, "sys/class/drm"), ec)) {
        auto name = dir.path().filename().string();
        // "card0" is an adapter; a name like "card0-HDMI-A-1" is one of its connectors and would
        // otherwise be looked at as a card of its own.
        if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
        auto text = read_file(dir.path() / "device" / "vendor");
        if (!text) continue;
        try {
            // Base 16 accepts the "0x" in front, so "0x8086" becomes "intel". Text that is no
            // number throws, and that card is skipped.
            vendors.push_back(gpu_vendor_for_pci_id(static_cast<unsigned>(std::stoul(*text, nullptr, 16))));
        } catch (...) {
        }
    }
    auto rank = [](const std::string& v) { return v == "nvidia" || v == "amd" ? 0 : v == "intel" ? 1 : v == "apple" ? 2 : 3; };
    // Equal ranks keep the order in which the folder listed them; "intel" followed by "nvidia"
    // comes out with "nvidia" first.
    std::stable_sort(vendors.begin(), vendors.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    // "none" ranks last, so finding it in front means that no card had a known vendor. The warning
    // is kept for the case where no vendor could be read at all.
    if (vendors.empty() || vendors.front() == "none") {
        if (vendors.empty()) log::warn(kHardwareProbeLog, "Hardware probe: no compatible GPU adapter found");
        caps.gpu_vendor = "none";
    } else {
        caps.gpu_vendor = vendors.front();
    }
    caps.gpu_vram_gb = 0.0;
    caps.is_apple_silicon = false;
    caps.os_platform = platform::kPlatformName;
    caps.probed_at = now_rfc3339();
    return caps;
}

Status persist_capabilities(const lib::AppHandle& app, const SystemCapabilities& c) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("Hardware probe: DbState not yet managed; skipping persist");
    auto conn = db->conn.lock();
    if (!conn) return fail("Hardware probe: db lock poisoned: " + conn.error());
    // The id is fixed at 1: the first launch inserts the row and later ones overwrite its other
    // columns. The values are bound by position, so their order must follow the column list.
    auto done = (*conn)->execute(
        "INSERT INTO system_capabilities (id, total_ram_gb, available_ram_gb, gpu_vendor, gpu_vram_gb, is_apple_silicon, "
        "cpu_cores, os_platform, probed_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET total_ram_gb = excluded.total_ram_gb, available_ram_gb = excluded.available_ram_gb, "
        "gpu_vendor = excluded.gpu_vendor, gpu_vram_gb = excluded.gpu_vram_gb, is_apple_silicon = excluded.is_apple_silicon, "
        "cpu_cores = excluded.cpu_cores, os_platform = excluded.os_platform, probed_at = excluded.probed_at",
        c.total_ram_gb, c.available_ram_gb, c.gpu_vendor, c.gpu_vram_gb, c.is_apple_silicon, c.cpu_cores, c.os_platform,
        c.probed_at);
    if (!done) return fail("Hardware probe: persist failed: " + done.error());
    return {};
}

void probe_hardware(const lib::AppHandle& app, const std::filesystem::path& root) {
    auto caps = gather_capabilities(root);
    if (!caps) {
        log::warn(kHardwareProbeLog, "Hardware probe failed: {}", caps.error());
        return;
    }
    if (auto saved = persist_capabilities(app, *caps); !saved) {
        log::warn(kHardwareProbeLog, "{}", saved.error());
        return;
    }
    log::info(kHardwareProbeLog, "Hardware probe: ram={:.1f}GB cpu_cores={} gpu={} os={}", caps->total_ram_gb, caps->cpu_cores,
              caps->gpu_vendor, caps->os_platform);
}

}  // namespace quorlen::llm
