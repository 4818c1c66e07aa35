// Personality inference and the acceptance of its proposal.
#include "memory/profile/commands/args.h"
#include "memory/profile/inference.h"

namespace quorlen::memory::profile {

// Runs an inference over the database with the local model and returns the proposal as JSON; the
// accepting command takes a proposal back as an argument, so the caller carries it from one to the
// other.
void register_inference_commands(lib::CommandRegistry& registry) {
    registry.async("mem_personality_run_inference", [](lib::Invocation& inv) -> Result<Json> {
        // Both arguments may be left out, and their absence is passed on for the inference to
        // handle.
        auto guidance = inv.opt<std::string>("guidance");
        auto note_ids = inv.opt<std::vector<std::string>>("noteIds");
        auto proposal = QTRY(run_personality_inference(db_state(inv), local_completer(inv), std::move(guidance),
                                                       std::move(note_ids)));
        return to_json(proposal);
    });
    registry.async("mem_personality_accept_proposal", [](lib::Invocation& inv) -> Result<Json> {
        const auto proposal = record_arg<InferenceProposal>(inv, "proposal", read_inference_proposal);
        QCHECK(accept_inference_proposal(db_state(inv), proposal));
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory::profile
