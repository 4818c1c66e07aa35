// Meetings list tools that ask the routed model: a report over chosen meetings (with the
// reports made before) and a preparation brief for an upcoming meeting.
import { useEffect, useState } from "preact/hooks";
import type { MeetingPrep, RoutedReport, StoredMeeting, StoredReport } from "../../api";
import { call } from "../../ipc";
import { commandAvailable } from "../../capabilities";
import { Button } from "../../components/Button";
import { copyText, Markdown } from "../../components/Markdown";
import { showError, showToast } from "../../components/Toasts";
import { Progress } from "../../components/Progress";
import { plainError } from "../../errors";
import { outcomeText, routerOutcome } from "../../routing";

// A report as Markdown text, the way it is copied.
export function reportMarkdown(r: { title: string; summary?: string | null; content: string }): string {
  return [`# ${r.title}`, r.summary ? `_${r.summary}_` : "", r.content].filter(Boolean).join("\n\n");
}

// One report, written out, with a way to keep it.
function ReportText({ report }: { report: { id: string; title: string; summary?: string | null; content: string } }) {
  return (
    <article class="report" data-testid="report-result" data-report-id={report.id}>
      <div class="report-head">
        <h3>{report.title}</h3>
        <Button small onClick={() => copyText(reportMarkdown(report)).then(() => showToast("Copied the report."), (e) => showError("Could not copy the report", e))}
          data-testid="report-copy">Copy</Button>
      </div>
      {report.summary ? <p><em>{report.summary}</em></p> : null}
      <Markdown text={report.content} testId="report-body" />
    </article>
  );
}

const REPORT_TYPES: [string, string][] = [
  ["comprehensive", "Comprehensive"],
  ["executive", "Executive summary"],
  ["minutes", "Minutes"],
  ["actions", "Action items"],
];

function ReportPanel({ meetings }: { meetings: StoredMeeting[] }) {
  const [chosen, setChosen] = useState<string[]>([]);
  const [type, setType] = useState("comprehensive");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [report, setReport] = useState<RoutedReport | StoredReport | null>(null);
  const [past, setPast] = useState<StoredReport[] | null>(null);
  const loadPast = () => call("db_get_reports").then(setPast, () => setPast([]));
  useEffect(() => { void loadPast(); }, []);
  const toggle = (id: string, on: boolean) => setChosen((c) => (on ? [...c, id] : c.filter((x) => x !== id)));
  return (
    <section class="panel" data-testid="report-panel">
      <h2>Report</h2>
      {!meetings.length ? <p class="status">A report needs at least one meeting.</p> : (
        <form onSubmit={async (e) => {
          e.preventDefault();
          if (!chosen.length) { setMessage("Choose at least one meeting."); return; }
          setBusy(true);
          setMessage(null);
          try {
            setReport(await call("llm_generate_report_routed", { meetingIds: chosen, reportType: type }));
            void loadPast();
          } catch (err) {
            const o = routerOutcome(err);
            setMessage(o.kind === "error" ? `Could not write the report: ${plainError(err).text}` : outcomeText(o));
          } finally { setBusy(false); }
        }}>
          <fieldset class="choices">
            <legend>Meetings</legend>
            {meetings.slice(0, 30).map((m) => (
              <label key={m.id} class="field inline">
                <input type="checkbox" checked={chosen.includes(m.id)} onChange={(e) => toggle(m.id, (e.target as HTMLInputElement).checked)} />
                {m.title || "Untitled meeting"}
              </label>
            ))}
          </fieldset>
          <label class="field inline">Kind
            <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)} data-testid="report-type">
              {REPORT_TYPES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
            </select>
          </label>
          <Button type="submit" busy={busy} data-testid="make-report">Write report</Button>
          {busy ? <Progress label="Writing the report" /> : null}
        </form>
      )}
      {message ? <p class="notice" role="status" data-testid="report-message">{message}</p> : null}
      {report ? <ReportText report={report} /> : null}
      <h3>Past reports</h3>
      {past === null ? <Progress label="Loading the reports" /> : !past.length ? <p class="status">No reports yet.</p> : (
        <ul class="past-reports" data-testid="past-reports">
          {past.map((r) => (
            <li key={r.id}>
              <button type="button" class="linkish" aria-current={report?.id === r.id || undefined} data-testid="past-report-open"
                onClick={() => setReport(r)}><strong>{r.title}</strong></button>
              {r.summary ? ` — ${r.summary}` : ""}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function PreparePanel() {
  const [title, setTitle] = useState("");
  const [attendees, setAttendees] = useState("");
  const [notes, setNotes] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [brief, setBrief] = useState<MeetingPrep | null>(null);
  return (
    <section class="panel" data-testid="prepare-panel">
      <h2>Prepare</h2>
      <form onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        setMessage(null);
        const names = attendees.split(",").map((n) => n.trim()).filter(Boolean);
        try {
          setBrief(await call("llm_prepare_meeting_routed", {
            calendarEvent: { title: title.trim() || "Meeting", attendees: names.map((name) => ({ name, email: "" })) },
            previousMeetings: [],
            relevantNotes: notes.split("\n").map((n) => n.trim()).filter(Boolean),
          }));
        } catch (err) {
          const o = routerOutcome(err);
          setMessage(o.kind === "error" ? `Could not prepare the brief: ${plainError(err).text}` : outcomeText(o));
        } finally { setBusy(false); }
      }}>
        <label class="field">Event<input type="text" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} data-testid="prep-title" /></label>
        <label class="field">Attendees (comma-separated)<input type="text" value={attendees} onInput={(e) => setAttendees((e.target as HTMLInputElement).value)} /></label>
        <label class="field">Notes (one per line)<textarea value={notes} onInput={(e) => setNotes((e.target as HTMLTextAreaElement).value)} /></label>
        <Button type="submit" busy={busy} data-testid="make-brief">Prepare brief</Button>
        {busy ? <Progress label="Preparing the brief" /> : null}
      </form>
      {message ? <p class="notice" role="status">{message}</p> : null}
      {brief ? (
        <div data-testid="brief-result">
          {brief.context ? <p>{brief.context}</p> : null}
          {brief.suggestedQuestions.length ? <><h3>Questions to ask</h3><ul>{brief.suggestedQuestions.map((q, i) => <li key={i}>{q}</li>)}</ul></> : null}
          {brief.relevantHistory ? <><h3>History</h3><p>{brief.relevantHistory}</p></> : null}
          {brief.thingsToWatch.length ? <><h3>Watch for</h3><ul>{brief.thingsToWatch.map((q, i) => <li key={i}>{q}</li>)}</ul></> : null}
        </div>
      ) : null}
    </section>
  );
}

export function MeetingAiTools({ meetings }: { meetings: StoredMeeting[] }) {
  const [caps, setCaps] = useState<{ report: boolean; prepare: boolean } | null>(null);
  useEffect(() => {
    Promise.all([commandAvailable("llm_generate_report_routed"), commandAvailable("llm_prepare_meeting_routed")])
      .then(([report, prepare]) => setCaps({ report, prepare }));
  }, []);
  if (!caps) return null;
  return (
    <div class="meeting-ai-tools">
      {caps.report ? <ReportPanel meetings={meetings} /> : null}
      {caps.prepare ? <PreparePanel /> : null}
    </div>
  );
}
