#pragma once
// Once per launch: the computer's memory, logical processors and preferred GPU vendor, written to
// row 1 of system_capabilities for the model listing's eligibility and the router.
#include <filesystem>
#include <string>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/local_state.h"

namespace quorlen::llm {

// PCI vendor id to the stored text: "nvidia", "amd", "intel", "apple" or "none".
std::string gpu_vendor_for_pci_id(unsigned vendor_id);

// Reads <root>/proc/meminfo, <root>/sys/devices/system/cpu/online and
// <root>/sys/class/drm/card*/device/vendor ("/" on a real system).
Result<SystemCapabilities> gather_capabilities(const std::filesystem::path& root);

Status persist_capabilities(const lib::AppHandle& app, const SystemCapabilities& caps);

// The background task the setup hook starts: gathers, writes, logs; failures go to the log.
void probe_hardware(const lib::AppHandle& app, const std::filesystem::path& root = "/");

}  // namespace quorlen::llm
