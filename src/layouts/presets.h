#pragma once
// The fifteen built-in layouts, rebuilt in code and written over their rows at every start.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/sqlite.h"
#include "layouts/record.h"

namespace quorlen::layouts {

// Name-based identifier (version 5, SHA-1) of `name` in the DNS namespace.
std::string preset_lane_id(std::string_view slug, int n);

// The built-in rows in catalogue order; pure, the same on every call.
std::vector<LayoutRecord> build_layout_presets();

// Writes every preset with INSERT OR REPLACE; the first failing row ends the pass with
// "seed_presets: insert {}" (rows before it stay written).
Status seed_presets(db::Connection& conn);

}  // namespace quorlen::layouts
