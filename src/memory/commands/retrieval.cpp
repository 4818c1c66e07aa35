// The memory's question box: mem_answer_query.
#include "core/json_record.h"
#include "memory/commands/common.h"
#include "memory/retrieval.h"

namespace quorlen::memory {

// One earlier turn of the chat. The turns are checked but the answer is built from the question
// alone.
struct ChatTurn {
    std::string role;
    std::string content;
};

}  // namespace quorlen::memory

namespace quorlen {

template <>
struct JsonConvert<memory::ChatTurn> {
    static Result<memory::ChatTurn> from(const Json& v) {
        auto record = QTRY(JsonRecord::open(v, "ChatTurn", {"role", "content"}));
        auto role = QTRY(record.required<std::string>("role"));
        auto content = QTRY(record.required<std::string>("content"));
        return memory::ChatTurn{std::move(role), std::move(content)};
    }
};

}  // namespace quorlen

namespace quorlen::memory {

void register_retrieval_commands(lib::CommandRegistry& registry) {
    registry.async("mem_answer_query", [](lib::Invocation& inv) -> Result<Json> {
        auto query = inv.arg<std::string>("query");
        (void)inv.arg<std::vector<ChatTurn>>("history");
        auto use_memory = inv.arg<bool>("useMemory");
        auto request_id = inv.opt<std::string>("requestId");
        return Json(QTRY(answer_query(inv.app(), query, use_memory, request_id)));
    });
}

}  // namespace quorlen::memory
