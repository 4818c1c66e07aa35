// @vitest-environment happy-dom
// Plain error words, Markdown output and the shell's window controls and compact menu.
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { plainError } from "../src/errors";
import { Markdown } from "../src/components/Markdown";
import { toasts } from "../src/components/Toasts";
import { App } from "../src/views/App";
import { RecordingStore } from "../src/audio/recording-store";
import type { RecordingController } from "../src/audio/capture";
import { fakeBackend } from "./fake-backend";
import { AppearanceSection } from "../src/views/settings/AppearanceSection";
import { ThemeField } from "../src/views/settings/ThemeField";
import { settings } from "../src/stores/settings";

afterEach(() => {
  cleanup();
  toasts.value = [];
});

describe("plain error words", () => {
  it.each<[string, string, RegExp, string | undefined]>([
    ["a missing recording", "Recording file not found: /srv/u/recordings/01a2.webm", /recording of this meeting is no longer/, "#/settings/recording"],
    ["an unrouted task", "No model available for task Qna: no cloud key for openai-compat-custom", /questions and chat.*your own OpenAI-compatible server/, "#/settings/ai"],
    ["a missing whisper model", "Whisper model not found (ggml-small.en.bin)", /ggml-small\.en\.bin is not installed/, "#/settings/engines"],
    ["no local model", "Local model not found", /No language model is downloaded/, "#/models"],
    ["a slow server", "Failed to send request to OpenAI-compatible endpoint: operation timed out: the server took the request but did not finish in time", /did not finish in time: it is busy or slow, not away/, "#/settings/ai"],
    ["a request that waited behind our own summary",
      "Failed to send streaming request to OpenAI-compatible endpoint: operation timed out: the server took the request but did not finish in time (the model server was busy with this program's own summary, which it took first; this request waited for it)",
      /^The model server was busy with Quorlen's own summary and did not get to this request in time/, "#/settings/ai"],
    ["a budget stop", "BUDGET_BLOCKED: This month's cloud budget of $5.00 is used up.", /^This month's cloud budget/, "#/settings/ai"],
    ["a missing command", "Command audio_start not found", /cannot do that/, undefined],
    ["a path in any other text", "Failed to open /home/ana/.local/share/Quorlen/export/notes.zip: denied", /^Failed to open “notes\.zip”: denied$/, undefined],
    ["a server that is not running", "The check could not be made: error trying to connect: tcp connect error: connection refused",
      /^Nothing answered at the server's address.*\(Details: connection refused\.\)$/, undefined],
    ["a missing local model tool", "llama-completion/llama-cli binary not found", /llama\.cpp\) is not installed.*llama-completion or llama-cli was not found/, "#/settings/engines"],
    ["an answer without JSON", "Failed to read summary: the answer holds no JSON object", /^The model's answer could not be read.*choose another model/, "#/settings/ai"],
    ["a program that was closed", "Could not reach the back end: TypeError: Failed to fetch", /^Quorlen cannot be reached: it was closed, or the connection to it is cut.*loads again as soon as Quorlen answers/, undefined],
    ["a failing speech tool",
      "Whisper exited non-zero (1):\nBINARY: /home/ana/.local/share/com.quorlen.app/native/whisper/bin/whisper-cli\nCWD: Some(\"/home/ana/x\")\nPATH: /usr/bin:/bin\nSTDOUT: \nSTDERR: Traceback (most recent call last)",
      /^The Whisper speech tool stopped with an error \(exit code 1\).*Try again.*in Quorlen's log\.$/, "#/settings/engines"],
    ["a recording the converter cannot read",
      "ffmpeg conversion failed: ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\n  built with gcc 12\n/srv/u/recordings/01a2.webm: Invalid data found when processing input",
      /^The recording could not be prepared for transcription.*may be empty or damaged/, undefined],
    ["a missing converter", "ffmpeg not found — cannot convert audio for transcription", /FFmpeg\) is not installed/, "#/settings/engines"],
    ["a failing Ollama server", 'Ollama error (500 Internal Server Error): {"error":"llama runner process has terminated: exit status 2"}',
      /^The Ollama server failed while answering \(status 500\)\. Check that Ollama is running/, "#/settings/ai"],
    ["a model Ollama does not have", `Ollama error (404 Not Found): {"error":"model 'qwen2.5:0.5b' not found"}`,
      /^Ollama does not have the model “qwen2\.5:0\.5b”\. Download it in Ollama \(ollama pull qwen2\.5:0\.5b\)/, "#/settings/ai"],
    ["a meeting deleted meanwhile", "Meeting was deleted: 01a28ee7-2379-7000-8e92-3d2b9ca0e1e5", /^This meeting was deleted, so nothing more is kept for it\.$/, undefined],
  ])("explains %s", (_, raw, text, href) => {
    const plain = plainError(raw);
    expect(plain.text).toMatch(text);
    expect(plain.text).not.toMatch(/Qna|openai-compat-custom|\/home|\/srv|tcp connect|binary not found|JSON object|back end|TypeError|fetch/);
    expect(plain.text).not.toMatch(/BINARY|PATH:|Traceback|ffmpeg version|\{"error"|\.webm|01a28ee7|Internal Server Error/);
    expect(plain.fix?.href).toBe(href);
  });
});

describe("Markdown", () => {
  it("renders headings, emphasis, lists and tables as elements", () => {
    const { container } = render(<Markdown text={"# Minutes\n\nWe **agreed** on *Friday*.\n\n- one\n- two\n\n1. first\n\n| Who | What |\n|---|---|\n| Ana | Budget |\n"} />);
    expect(container.querySelector("h3")!.textContent).toBe("Minutes");
    expect(container.querySelector("strong")!.textContent).toBe("agreed");
    expect(container.querySelector("em")!.textContent).toBe("Friday");
    expect([...container.querySelectorAll("ul li")].map((l) => l.textContent)).toEqual(["one", "two"]);
    expect(container.querySelector("ol li")!.textContent).toBe("first");
    expect(container.querySelector("td")!.textContent).toBe("Ana");
    expect(container.textContent).not.toContain("**");
  });

  it("shows raw HTML as text and links only to web and mail addresses", () => {
    const { container } = render(<Markdown text={'<script>alert(1)</script>\n\n<img src=x onerror="alert(2)"> [bad](javascript:alert(3)) [good](https://example.org) a &amp; b'} />);
    expect(container.querySelector("script, img")).toBeNull();
    expect(container.textContent).toContain("<script>alert(1)</script>");
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://example.org"]);
    expect(links[0].getAttribute("rel")).toBe("noopener noreferrer");
    expect(container.textContent).toContain("bad");
    expect(container.textContent).toContain("a & b");
  });

  it("renders one line without a paragraph", () => {
    const { container } = render(<Markdown inline text="Send the **budget** — Ana" />);
    expect(container.querySelector("p")).toBeNull();
    expect(container.querySelector("strong")!.textContent).toBe("budget");
  });
});

describe("the shell", () => {
  const recording = { store: new RecordingStore(), capture: { enumerateDevices: async () => [] } } as unknown as RecordingController;

  it("shows the title bar over the first run", async () => {
    fakeBackend({ onboarding_is_required: () => true });
    render(<App recording={recording} />);
    expect(await screen.findByTestId("first-run")).toBeTruthy();
    expect(screen.getByTestId("titlebar")).toBeTruthy();
  });

  it("gives the keyboard focus to the first control of the view that Finish opens", async () => {
    fakeBackend({ onboarding_is_required: () => true, profile_set: () => ({}), archetype_apply_pack: () => null, onboarding_complete: () => null });
    render(<App recording={recording} />);
    fireEvent.click((await screen.findByText("No language model for now")).querySelector("input") ?? screen.getByText("No language model for now"));
    fireEvent.click(screen.getByTestId("next"));
    const finish = screen.getByTestId("finish");
    finish.focus();
    fireEvent.click(finish);
    await screen.findByTestId("menu-button");
    const view = document.getElementById("view")!;
    await waitFor(() => expect(view.contains(document.activeElement)).toBe(true));
    expect(document.activeElement?.matches("input, select, textarea, button, a[href]")).toBe(true);
  });

  it("opens the compact menu from its button and closes it when a view is picked", async () => {
    fakeBackend({ onboarding_is_required: () => false });
    render(<App recording={recording} />);
    const button = await screen.findByTestId("menu-button");
    const nav = screen.getByRole("navigation", { name: "Main" });
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(nav.classList.contains("open")).toBe(true);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(nav.querySelector('a[data-route="tasks"]')!);
    await waitFor(() => expect(nav.classList.contains("open")).toBe(false));
  });
});

describe("Settings → Appearance", () => {
  const night = { id: "t1", name: "Night", mode: "dark", colorsJson: JSON.stringify({ accent: "#ff8800" }), typographyJson: "{}", createdAt: "", updatedAt: "" };
  const backend = (active: string) => fakeBackend({
    theme_list_custom: () => [night], theme_get_active: () => active, theme_list_user_presets: () => [], font_list: () => [],
    theme_extract_palette_from_image: () => ["#123456", "#abcdef"],
  });

  it("marks no window mode while a theme of the user's own is in use, and says which one is", async () => {
    settings.value = { status: "ready", value: { theme: "light" } };
    backend("t1");
    render(<AppearanceSection />);
    await waitFor(() => expect(screen.getByTestId("theme-in-use").textContent).toContain("your theme Night (dark)"));
    for (const m of ["light", "dark", "system"]) expect((screen.getByTestId(`mode-${m}`) as HTMLInputElement).checked).toBe(false);
  });

  it("marks the saved mode when a built-in theme is in use", async () => {
    settings.value = { status: "ready", value: { theme: "light" } };
    backend("paper");
    render(<AppearanceSection />);
    await waitFor(() => expect((screen.getByTestId("mode-light") as HTMLInputElement).checked).toBe(true));
    expect(screen.getByTestId("theme-in-use").textContent).toBe("In use: the built-in light theme.");
  });

  it("names the user's own theme under General while it is in use, and picking a mode goes back to a built-in one", async () => {
    settings.value = { status: "ready", value: { theme: "light" } };
    document.documentElement.style.setProperty("--color-accent", "#ff8800");
    const b = fakeBackend({
      theme_list_custom: () => [night], theme_get_active: () => "t1",
      theme_set_active: () => null, update_settings: () => null, set_theme: () => null,
    });
    const { rerender } = render(<ThemeField s={{ theme: "light" }} />);
    const select = screen.getByRole("combobox", { name: "Theme" }) as HTMLSelectElement;
    await waitFor(() => expect(select.selectedOptions[0].textContent).toBe("Night (your theme)"));
    expect(screen.getByTestId("field-theme").textContent).toContain("Your own theme is in use");
    fireEvent.change(select, { target: { value: "dark" } });
    await waitFor(() => expect(b.named("theme_set_active").map((c) => c.args)).toEqual([{ themeId: "quorlen-dark" }]));
    await waitFor(() => expect(screen.getByTestId("field-theme").textContent).toContain("Saved."));
    rerender(<ThemeField s={{ theme: "dark" }} />);
    expect(select.value).toBe("dark");
    expect([...select.options].map((o) => o.textContent)).toEqual(["Light", "Dark", "Same as the system"]);
    expect(document.documentElement.style.getPropertyValue("--color-accent")).toBe("");
  });

  it("says what a swatch sets and lets it set another colour than the accent", async () => {
    settings.value = { status: "ready", value: { theme: "dark" } };
    backend("quorlen-dark");
    render(<AppearanceSection />);
    fireEvent.click(await screen.findByTestId("palette-from-image"));
    const target = await screen.findByTestId("palette-target");
    expect(screen.getByTestId("palette").textContent).toContain("colour of this theme; save the theme to keep it");
    fireEvent.change(target, { target: { value: "bg" } });
    fireEvent.click(screen.getByLabelText("Use #123456 as the bg colour"));
    expect((screen.getByTestId("colour-bg") as HTMLInputElement).value).toBe("#123456");
    expect((screen.getByTestId("colour-accent") as HTMLInputElement).value).toBe("#8b74ff");
  });
});

describe("the notice that Quorlen cannot be reached", () => {
  it("asks the program by itself and goes as soon as it answers", async () => {
    const { ProgramGone } = await import("../src/components/ProgramGone");
    const { setBridgeState } = await import("../src/ipc");
    let up = false;
    const b = fakeBackend({
      // The headless transport marks the program answering on any answer; this one does it by hand.
      get_platform: () => { if (!up) throw "Could not reach the back end: TypeError: Failed to fetch"; setBridgeState("answering"); return "linux"; },
    });
    setBridgeState("gone");
    render(<ProgramGone />);
    expect(screen.getByTestId("program-gone").textContent).toMatch(/^Quorlen cannot be reached: it was closed, or the connection to it is cut/);
    await waitFor(() => expect(b.named("get_platform").length).toBeGreaterThan(0), { timeout: 3000 });
    up = true;
    await waitFor(() => expect(screen.queryByTestId("program-gone")).toBeNull(), { timeout: 3000 });
  });
});
