#pragma once
// A note card's stored rich-text body (the editor's JSON tree) as Markdown.
#include <cstddef>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quorlen::llm {

// Appends the Markdown of `node` to `out`; `depth` is the list nesting (callers start at 0).
// Unknown node types pass their children's text through; a value that is not an object adds nothing.
Status rich_text_to_markdown(const Json& node, std::string& out, std::size_t depth);

}  // namespace quorlen::llm
