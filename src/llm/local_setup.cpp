/*
 * Puts the two shared states in place before the hardware probe starts; the probe keeps a raw
 * pointer, so app must outlive it.
 */
#include "llm/local_setup.h"

#include "lib/app.h"
#include "llm/downloader.h"
#include "llm/hardware_probe.h"
#include "llm/llm_log.h"

namespace quorlen::llm {

void setup_local_models(lib::AppHandle& app) {
    app.states().manage(std::make_shared<LlmState>());
    app.states().manage(std::make_shared<DownloadManager>());
    lib::AppHandle* handle = &app;
    app.runtime().spawn_blocking([handle] { probe_hardware(*handle); });
}

}  // namespace quorlen::llm
