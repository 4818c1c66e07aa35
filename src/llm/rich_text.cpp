/*
 * Walks the editor's JSON tree depth first and appends Markdown to one shared string. A node's
 * type decides what is written around its content, and the content goes through a helper that
 * calls back into the same function for each child. An error from a child stops the walk and
 * leaves what was already written in the output. Missing or wrongly typed members fall back to
 * defaults.
 */
#include "llm/rich_text.h"

#include "llm/meeting_common.h"

namespace quorlen::llm {
namespace {

// Null stands for both a missing key and a value that is no object, so callers may pass any JSON.
// The pointer lives only as long as `obj`.
const Json* node_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Status children(const Json& node, std::string& out, std::size_t depth) {
    const Json* content = node_member(node, "content");
    if (!content || !content->is_array()) return {};
    for (const auto& child : *content) QCHECK(rich_text_to_markdown(child, out, depth));
    return {};
}

// Keeps the level within 1 to 6: 0 gives 1 and 9 gives 6. A missing, negative, fractional or text
// level gives 1.
std::size_t heading_level(const Json& attrs) {
    const Json* level = node_member(attrs, "level");
    if (!level) return 1;
    std::uint64_t n = 0;
    if (level->is_number_unsigned()) n = level->get<std::uint64_t>();
    else if (level->is_number_integer() && level->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(level->get<std::int64_t>());
    else return 1;
    return n == 0 ? 1 : n > 6 ? 6 : static_cast<std::size_t>(n);
}

// Marks wrap in array order, the first innermost: bold then link turns "a" into [**a**](href).
std::string with_marks(std::string text, const Json& node) {
    const Json* marks = node_member(node, "marks");
    if (!marks || !marks->is_array()) return text;
    for (const auto& mark : *marks) {
        const Json* type = node_member(mark, "type");
        if (!type || !type->is_string()) continue;
        const auto& t = type->get_ref<const std::string&>();
        if (t == "bold") text = "**" + text + "**";
        else if (t == "italic") text = "*" + text + "*";
        else if (t == "code") text = "`" + text + "`";
        else if (t == "link") {
            const Json* attrs = node_member(mark, "attrs");
            text = "[" + text + "](" + (attrs ? string_member(*attrs, "href") : std::string()) + ")";
        }
    }
    return text;
}

}  // namespace

Status rich_text_to_markdown(const Json& node, std::string& out, std::size_t depth) {
    if (!node.is_object()) return {};
    const std::string type = string_member(node, "type");
    // An empty object in place of missing attributes lets the lookups below run without null
    // checks.
    static const Json kNoAttrs = Json::object();
    const Json* attrs_ptr = node_member(node, "attrs");
    const Json& attrs = attrs_ptr && attrs_ptr->is_object() ? *attrs_ptr : kNoAttrs;

    if (type == "paragraph") {
        QCHECK(children(node, out, depth));
        out += "\n\n";
    } else if (type == "heading") {
        out.append(heading_level(attrs), '#');
        out += ' ';
        QCHECK(children(node, out, depth));
        out += "\n\n";
    } else if (type == "text") {
        out += with_marks(string_member(node, "text"), node);
    } else if (type == "hardBreak") {
        // Two spaces before the line feed make a hard line break in Markdown.
        out += "  \n";
    } else if (type == "bulletList" || type == "orderedList") {
        QCHECK(children(node, out, depth + 1));
        out += '\n';
    } else if (type == "listItem") {
        // Items of an outermost list have depth 1 and get no indent; at depth 2 they get two
        // spaces.
        for (std::size_t i = 1; i < depth; ++i) out += "  ";
        out += "- ";
        QCHECK(children(node, out, depth));
    } else if (type == "blockquote") {
        out += "> ";
        QCHECK(children(node, out, depth));
    } else if (type == "codeBlock") {
        out += "```" + string_member(attrs, "language") + "\n";
        QCHECK(children(node, out, depth));
        // The closing fence needs its own line: code "x" gets a line feed, "x\n" no second one.
        if (out.empty() || out.back() != '\n') out += '\n';
        out += "```\n\n";
    } else if (type == "mention") {
        out += '@';
        const Json* label = node_member(attrs, "label");
        if (label && label->is_string()) out += label->get<std::string>();
        else out += string_member(attrs, "id");
    } else if (type == "unfurl" || type == "quorlenUnfurl") {
        std::string title = "link";
        const Json* snapshot = node_member(attrs, "snapshot");
        const Json* snap_title = snapshot && snapshot->is_object() ? node_member(*snapshot, "title") : nullptr;
        // The snapshot's title wins, then the node's own title, then "link".
        if (snap_title && snap_title->is_string()) title = snap_title->get<std::string>();
        else title = string_member(attrs, "title", "link");
        out += "[" + title + "](" + string_member(attrs, "url") + ")";
    } else {
        QCHECK(children(node, out, depth));  // "doc" and every type outside the table
    }
    return {};
}

}  // namespace quorlen::llm
