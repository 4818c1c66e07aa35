#pragma once
// The user's data: how much disk space it takes, opening its folder, clearing it and packing it
// into a ZIP archive.
#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "lib/command.h"

namespace quorlen::data_ops {

// Bytes below `folder`, passing over links; 0 for anything that cannot be read.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Packs the user-data folder (without its top-level "models" folder and the headless bridge's
// bridge.json) into a ZIP archive at `dest`, written to an unnamed file that takes the name
// only when complete.
Status export_zip(const std::filesystem::path& user_data, const std::filesystem::path& dest);

void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::data_ops
