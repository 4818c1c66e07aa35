// The on-device models: one row per catalogue model this computer may run, with its state and
// the one action that fits it (Download, Cancel, Resume, Delete), and a progress bar with speed
// and time left while a download runs.
import { useEffect, useState } from "preact/hooks";
import type { DownloadProgress, LocalModelListing } from "../api";
import { call, listen } from "../ipc";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Loadable, type LoadState } from "../components/Loadable";
import { Progress } from "../components/Progress";
import { showError } from "../components/Toasts";

const GIB = 1073741824;

export function gigabytes(bytes: number): string {
  return bytes > 0 ? `${(bytes / GIB).toFixed(1)} GB` : "—";
}

export function timeLeft(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return "";
  if (seconds < 60) return `${Math.max(0, Math.round(seconds))} s left`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min left`;
  return `${(seconds / 3600).toFixed(1)} h left`;
}

const STATUS_TEXT: Record<string, string> = {
  not_downloaded: "Not downloaded", downloading: "Downloading", paused: "Paused", downloaded: "Downloaded", error: "Failed",
};

// Hidden entries are listed only once their file is here.
export function visibleModels(models: LocalModelListing[]): LocalModelListing[] {
  return models.filter((m) => !m.hiddenFromNewUsers || m.state.downloadStatus === "downloaded");
}

function ModelRow({ model, progress, busy, onAction }: {
  model: LocalModelListing;
  progress: DownloadProgress | undefined;
  busy: boolean;
  onAction: (command: "llm_download_model" | "llm_cancel_download" | "llm_delete_model") => void;
}) {
  const status = model.state.downloadStatus;
  const running = status === "downloading" || (progress !== undefined && ["starting", "downloading", "verifying"].includes(progress.status));
  const shown = running ? (progress?.status === "verifying" ? "Verifying" : "Downloading") : STATUS_TEXT[status] ?? status;
  const error = progress?.status === "error" ? progress.errorDetail : status === "error" ? model.state.errorDetail : null;
  return (
    <li class="list-item model-row" data-testid="model-row" data-model-id={model.id}>
      <div class="grow">
        <strong>{model.plainLabel}</strong> <span class="meta">{model.displayName}</span>
        <div class="meta">{model.plainTagline}</div>
        <div class="meta">
          {gigabytes(model.fileSizeBytes)} · needs {model.hardware.minRamGb} GB RAM
          {!model.eligible && model.eligibilityReason ? <span class="field-error"> · {model.eligibilityReason}</span> : null}
        </div>
        <div class="model-status" data-testid="model-status">{shown}</div>
        {running && progress ? (
          <div class="model-progress" data-testid="model-progress">
            <Progress value={progress.percent / 100} label={`Download of ${model.plainLabel}`} />
            <span class="meta">
              {Math.floor(progress.percent)}%
              {progress.bytesPerSecond ? ` · ${(progress.bytesPerSecond / 1048576).toFixed(1)} MB/s` : ""}
              {progress.etaSeconds !== null ? ` · ${timeLeft(progress.etaSeconds)}` : ""}
            </span>
          </div>
        ) : null}
        {error ? <div class="field-error" role="alert" data-testid="model-error">{error}</div> : null}
      </div>
      <span class="item-actions">
        {running ? <Button small busy={busy} onClick={() => onAction("llm_cancel_download")} data-testid="model-cancel">Cancel</Button>
          : status === "paused" ? <Button small variant="primary" busy={busy} onClick={() => onAction("llm_download_model")} data-testid="model-resume">Resume</Button>
          : status === "downloaded" ? <Button small variant="danger" busy={busy} onClick={() => onAction("llm_delete_model")} data-testid="model-delete">Delete</Button>
          : <Button small variant="primary" busy={busy} onClick={() => onAction("llm_download_model")} data-testid="model-download">Download</Button>}
        {status === "paused" ? <Button small variant="ghost danger" busy={busy} onClick={() => onAction("llm_delete_model")}>Discard</Button> : null}
      </span>
    </li>
  );
}

export function ModelsView() {
  const [models, setModels] = useState<LoadState<LocalModelListing[]>>({ status: "loading" });
  const [available, setAvailable] = useState<boolean | null>(null);
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  const [busy, setBusy] = useState<string | null>(null);

  const reload = async () => {
    try {
      setModels({ status: "ready", value: await call("llm_list_local_models") });
    } catch (error) {
      setModels({ status: "error", error });
    }
  };

  useEffect(() => {
    void reload();
    call("llm_is_available").then(setAvailable, () => setAvailable(false));
    let unlisten: (() => void) | undefined;
    let gone = false;
    void listen("llm:download:progress", (payload) => {
      const p = payload as DownloadProgress;
      setProgress((all) => ({ ...all, [p.modelId]: p }));
      if (["completed", "cancelled", "error", "deleted"].includes(p.status)) void reload();
    }).then((u) => { if (gone) u(); else unlisten = u; });
    return () => { gone = true; unlisten?.(); };
  }, []);

  const act = async (model: LocalModelListing, command: "llm_download_model" | "llm_cancel_download" | "llm_delete_model") => {
    setBusy(model.id);
    // Shown at once; the task's own events (which may arrive before the command's answer) replace it.
    if (command === "llm_download_model")
      setProgress((all) => ({ ...all, [model.id]: { modelId: model.id, status: "starting", bytesDownloaded: model.state.bytesDownloaded, bytesTotal: model.fileSizeBytes, percent: 0, bytesPerSecond: null, etaSeconds: null, errorDetail: null } }));
    try {
      await call(command, { modelId: model.id });
      if (command === "llm_delete_model") await reload();
    } catch (error) {
      setProgress((all) => {
        const { [model.id]: _dropped, ...rest } = all;
        return command === "llm_download_model" ? rest : all;
      });
      showError(command === "llm_download_model" ? "Could not start the download" : command === "llm_cancel_download" ? "Could not cancel" : "Could not delete the model", error);
      await reload();
    } finally {
      setBusy(null);
    }
  };

  return (
    <section class="models-view" data-testid="models-view">
      <header class="view-header">
        <h2>Models</h2>
        <Button small onClick={() => call("llm_open_debug_log").catch((e) => showError("Could not open the debug log", e))}
          data-testid="open-debug-log">Open debug log</Button>
      </header>
      <p class="status" data-testid="llm-available">
        {available === null ? "Checking the on-device engine…" : available ? "On-device answers are ready." : "On-device answers need the llama.cpp engine and a downloaded model."}
      </p>
      <Loadable state={models} label="models" isEmpty={(v) => visibleModels(v).length === 0}
        empty={<EmptyState title="No models" testId="models-empty">The model catalogue lists nothing for this computer.</EmptyState>}>
        {(list) => (
          <ul class="list" aria-label="Models">
            {visibleModels(list).map((m) => (
              <ModelRow key={m.id} model={m} progress={progress[m.id]} busy={busy === m.id} onAction={(c) => void act(m, c)} />
            ))}
          </ul>
        )}
      </Loadable>
    </section>
  );
}
