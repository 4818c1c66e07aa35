#pragma once
// Folding the columns of a page note when its column count shrinks.
#include <vector>

#include "db/commands/content/records.h"

namespace quorlen::content {

// The moves that fold a page from `old_count` columns (0 for none stored) to `new_count`:
// the last remaining column (new_count - 1) keeps its positions in order, followed by the
// positions of every dropped column, by column and then order; the joined list is renumbered
// from 0 and only the positions whose place changes become moves, in joined-list order.
// `listing` is in the natural order (column, then order). No moves unless the page shrinks.
std::vector<PagePositionUpdate> compute_column_fold(const std::vector<PagePositionRow>& listing, int old_count,
                                                    int new_count);

}  // namespace quorlen::content
