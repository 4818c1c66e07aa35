#pragma once
// The integrity report: orphaned and broken references of the content store and the meeting
// tables, then SQLite's own foreign-key and integrity checks. Reads only.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::content {

inline constexpr size_t kIntegritySampleLimit = 10;

struct IntegrityCheck {
    std::string name;
    bool passed = true;
    std::uint64_t violation_count = 0;
    std::vector<std::string> samples;
};

struct IntegrityReport {
    bool all_passed = true;
    std::vector<IntegrityCheck> checks;
    std::string generated_at;
};

Result<IntegrityReport> verify_integrity(db::Connection& conn);
Json to_json(const IntegrityReport& report);

}  // namespace quorlen::content
