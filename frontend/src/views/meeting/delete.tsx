// Deleting a meeting, from the Meetings list or its card on a note: the dialog says what goes
// and what stays, and the program deletes it everywhere it keeps it.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";

export function deleteMeeting(id: string): Promise<unknown> {
  return call("storage_delete_meeting", { id });
}

// Whether the meeting is being recorded now, in this window or another, as the store says when the
// dialog opens.
function useRecordedNow(meetingId: string | null, open: boolean): boolean {
  const [recorded, setRecorded] = useState(false);
  useEffect(() => {
    setRecorded(false);
    if (!open || !meetingId) return;
    let live = true;
    call("storage_get_meeting", { id: meetingId })
      .then((m) => { if (live) setRecorded(m?.status === "recording"); }, () => undefined);
    return () => { live = false; };
  }, [meetingId, open]);
  return recorded;
}

export function DeleteMeetingDialog({ meetingId, title, open, onCancel, onConfirm, testId }: {
  meetingId: string | null; title: string; open: boolean; onCancel: () => void; onConfirm: () => void; testId?: string;
}) {
  const recorded = useRecordedNow(meetingId, open);
  return (
    <Dialog title="Delete meeting?" open={open} onClose={onCancel} testId={testId}>
      {recorded ? (
        <p class="notice warning" role="status" data-testid="delete-while-recording">This meeting is being recorded now, in this
          window or another. Deleting it ends that recording, and what was recorded is deleted too.</p>
      ) : null}
      <p>“{title}”, its recording, transcript, speakers, summary and what the memory kept of it will be deleted.
        Tasks made from its action items stay on the board.</p>
      <div class="dialog-actions">
        <Button onClick={onCancel}>Cancel</Button>
        <Button variant="danger primary" data-testid="confirm-delete" onClick={onConfirm}>Delete</Button>
      </div>
    </Dialog>
  );
}
