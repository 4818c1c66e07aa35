#pragma once
// Start-up of the local models: the language-model state and the download manager are
// registered, and the hardware probe is started in the background (not waited for).
#include "lib/fwd.h"

namespace quorlen::llm {

void setup_local_models(lib::AppHandle& app);

}  // namespace quorlen::llm
