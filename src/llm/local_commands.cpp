// The commands of the local models: availability, the debug log, the model listing, downloads
// and the note chat.
#include "db/db_state.h"
#include "lib/command.h"
#include "llm/commands.h"
#include "llm/downloader.h"
#include "llm/llama_binary.h"
#include "llm/llm_log.h"
#include "llm/note_chat.h"
#include "llm/registry.h"

namespace quorlen::llm {

// Binds each command name to a handler that unpacks the arguments, calls the function doing the
// work and turns its result into Json. The handlers capture nothing, so state is looked up through
// the invocation at call time. Commands with nothing to report answer null on success.
void register_local_model_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;

    registry.sync("llm_is_available", [](Invocation& inv) -> Result<Json> { return Json(llm_is_available(inv.app())); });

    registry.sync("llm_open_debug_log", [](Invocation& inv) -> Result<Json> { return Json(QTRY(open_debug_log(inv.app()))); });

    registry.async("llm_list_local_models", [](Invocation& inv) -> Result<Json> {
        // This lookup yields a pointer that can be null, as route_local's check of the same call
        // shows, and the listing receives it as it is.
        auto* manager = inv.app().states().get<DownloadManager>();
        auto listings = QTRY(list_local_models(inv.app(), manager));
        // Starting from an array makes an empty listing answer [] rather than null.
        Json out = Json::array();
        for (const auto& l : listings) out.push_back(local_model_listing_to_json(l));
        return out;
    });

    registry.async("llm_download_model", [](Invocation& inv) -> Result<Json> {
        auto model_id = inv.arg<std::string>("modelId");
        (void)inv.state<DownloadManager>("manager");
        // The download is handed shared ownership of the manager; cancel and delete only borrow a
        // reference.
        QCHECK(download_model(inv.app(), inv.app().states().get_shared<DownloadManager>(), model_id));
        return Json(nullptr);
    });

    registry.async("llm_cancel_download", [](Invocation& inv) -> Result<Json> {
        auto model_id = inv.arg<std::string>("modelId");
        QCHECK(cancel_download(inv.app(), inv.state<DownloadManager>("manager"), model_id));
        return Json(nullptr);
    });

    registry.async("llm_delete_model", [](Invocation& inv) -> Result<Json> {
        auto model_id = inv.arg<std::string>("modelId");
        QCHECK(delete_model(inv.app(), inv.state<DownloadManager>("manager"), model_id));
        return Json(nullptr);
    });

    registry.async("llm_chat_notes", [](Invocation& inv) -> Result<Json> {
        NoteChatArgs args;
        args.noteIds = inv.arg<std::vector<std::string>>("noteIds");
        args.meetingIds = inv.arg<std::vector<std::string>>("meetingIds");
        args.message = inv.arg<std::string>("message");
        // Reading a vector demands an array, but its elements stay raw Json, their shape unchecked
        // here.
        args.history = Json(inv.arg<std::vector<Json>>("history"));
        args.provider = inv.opt<std::string>("provider");
        args.modelId = inv.opt<std::string>("modelId");
        (void)inv.state<db::DbState>("db");
        // LlmState holds the engine's run slot, through which local runs take turns.
        auto& state = inv.state<LlmState>("state");
        return chat_routed_reply_to_json(QTRY(chat_notes(inv.app(), state, args)));
    });
}

}  // namespace quorlen::llm
