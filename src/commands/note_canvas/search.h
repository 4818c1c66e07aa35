#pragma once
// Text search for the note editor over the FTS5 indexes.
#include <string>
#include <string_view>

namespace quorlen::note_canvas {

// Turns typed text into an FTS5 query: each white-space separated token becomes a quoted phrase
// with a prefix match (inner double quotes doubled), joined by " OR ". No token gives a phrase
// that matches only the term x00. Typed text never becomes query syntax.
std::string fts_match_query(std::string_view typed);

}  // namespace quorlen::note_canvas
