#pragma once
// A text description of a database's schema (tables, columns, keys, checks, indexes, triggers),
// one item per line and sorted, so that two schemas can be compared line by line.
#include <string>

#include "db/sqlite.h"

namespace quorlen::testing {

std::string describe_schema(db::Connection& conn);

}  // namespace quorlen::testing
