#pragma once
// Command-argument readers of the router's enumerations and messages, so handlers read them
// with inv.arg / inv.opt like any other argument.
#include "core/json_convert.h"
#include "llm/types.h"

namespace quorlen {

template <>
struct JsonConvert<llm::RouterTask> {
    static Result<llm::RouterTask> from(const Json& v) { return llm::router_task_from_json(v); }
};
template <>
struct JsonConvert<llm::ResponseFormat> {
    static Result<llm::ResponseFormat> from(const Json& v) { return llm::response_format_from_json(v); }
};
template <>
struct JsonConvert<llm::Message> {
    static Result<llm::Message> from(const Json& v) { return llm::message_from_json(v); }
};

}  // namespace quorlen
