// The speech engines and what each lacks, and the outside tools (ffmpeg, whisper-cli, llama-cli)
// with their installer, whose steps arrive as "native-setup:progress".
import { useEffect, useState } from "preact/hooks";
import type { EngineInfo, NativeSetupProgress, NativeSetupStatus } from "../../api";
import { call, listen } from "../../ipc";
import { Button } from "../../components/Button";
import { Loadable, useLoad } from "../../components/Loadable";
import { Progress } from "../../components/Progress";
import { plainError } from "../../errors";
import { engineState } from "./TranscriptionSection";

const TOOLS: [keyof NativeSetupStatus, NativeSetupProgress["component"], string][] = [
  ["ffmpeg", "ffmpeg", "FFmpeg (audio conversion)"],
  ["whisperCli", "whisper-cli", "whisper-cli (Whisper engine)"],
  ["llamaCli", "llama-cli", "llama-cli (local language model)"],
];

export function EnginesSection() {
  const [engines, reloadEngines] = useLoad(() => call("engines_get_available"));
  const [tools, reloadTools] = useLoad(() => call("native_setup_status"));
  const [steps, setSteps] = useState<NativeSetupProgress[]>([]);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    const off = listen("native-setup:progress", (p) => setSteps((list) => [...list, p as NativeSetupProgress]));
    return () => { off.then((f) => f()).catch(() => {}); };
  }, []);

  const install = async () => {
    setInstalling(true);
    setFailure(null);
    setSteps([]);
    try {
      await call("native_setup_install");
    } catch (e) {
      setFailure(plainError(e).text);
    } finally {
      setInstalling(false);
      reloadTools();
      reloadEngines();
    }
  };

  const lastStep = (component: string) => [...steps].reverse().find((s) => s.component === component);
  return (
    <div data-testid="engines-section">
      <h3>Speech engines</h3>
      <Loadable state={engines} label="the engines">
        {(list: EngineInfo[]) => (
          <ul class="engine-list">
            {list.map((e) => (
              <li key={e.id} data-testid={`engine-${e.id}`}>
                <strong>{e.name}</strong>{" "}
                {e.installed ? <span class="status">Ready</span> : <span class="status error-text">{engineState(e).text}. {engineState(e).how}</span>}
              </li>
            ))}
          </ul>
        )}
      </Loadable>
      <p class="status">Choose the engine and its mode in the Transcription section; they apply to the next transcription.</p>
      <h3>Tools</h3>
      <Loadable state={tools} label="the tools">
        {(s: NativeSetupStatus) => (
          <>
            <ul class="tool-list">
              {TOOLS.map(([key, component, label]) => {
                const step = lastStep(component);
                return (
                  <li key={key} data-testid={`tool-${component}`}>
                    {label}: {s[key] ? <span class="status">Installed</span> : <span class="status error-text">Not installed</span>}
                    {step ? <div class={step.status === "error" ? "error-box" : "status"} style={{ whiteSpace: "pre-wrap" }}>{step.message}</div> : null}
                  </li>
                );
              })}
            </ul>
            {installing ? <Progress label="Installing the tools" /> : null}
            {!s.allPresent ? <Button busy={installing} onClick={() => void install()}>Install missing tools</Button> : <p class="status">Every tool is installed.</p>}
            {failure ? <div class="error-box" role="alert">{failure}</div> : null}
          </>
        )}
      </Loadable>
    </div>
  );
}
