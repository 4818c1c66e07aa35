// Without a window the page talks to the loopback bridge, which needs its access token. The
// program never shows it; the user reads it from bridge.json once per browser session.
import { useState } from "preact/hooks";
import { call, saveBridgeToken, UNAUTHORIZED } from "../ipc";
import { errorText } from "../errors";
import { Button } from "../components/Button";
import { TitleBar } from "./TitleBar";

export function TokenPrompt({ onAccepted, restarted = false, recording = false }: { onAccepted: () => void; restarted?: boolean; recording?: boolean }) {
  const [token, setToken] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <>
      <TitleBar />
      <div class="token-page">
        <form class="token-prompt" data-testid="token-prompt" onSubmit={async (e) => {
          e.preventDefault();
          const t = token.trim();
          if (!t) { setMessage("Enter the access token."); return; }
          setBusy(true);
          saveBridgeToken(sessionStorage, t);
          try {
            await call("get_platform");
            onAccepted();
          } catch (err) {
            saveBridgeToken(sessionStorage, null);
            setMessage(errorText(err) === UNAUTHORIZED ? "This token was not accepted." : errorText(err));
          } finally {
            setBusy(false);
          }
        }}>
          <h1>Quorlen</h1>
          {restarted ? <p role="status" data-testid="token-restarted">Quorlen was started again and has a new access token.</p> : null}
          {restarted && recording ? <p role="status" data-testid="token-recording">The recording goes on in this page. What Quorlen has not received yet is sent to it once you enter the token.</p> : null}
          <p>Quorlen is running without a window. Enter the access token from the file bridge.json in Quorlen's data folder (usually ~/.local/share/Quorlen/).</p>
          {message ? <p class="error-box" role="alert">{message}</p> : null}
          <input type="password" name="token" autoComplete="off" autoFocus data-testid="token-input" placeholder="Access token" aria-label="Access token"
            value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
          <Button type="submit" variant="primary" busy={busy} data-testid="token-submit">Continue</Button>
        </form>
      </div>
    </>
  );
}
