// Deleting a meeting, from the Meetings list or its card on a note: the dialog says what goes
// and what stays, and the program deletes it everywhere it keeps it.
import { call } from "../../ipc";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";

export function deleteMeeting(id: string): Promise<unknown> {
  return call("storage_delete_meeting", { id });
}

export function DeleteMeetingDialog({ title, open, onCancel, onConfirm, testId }: {
  title: string; open: boolean; onCancel: () => void; onConfirm: () => void; testId?: string;
}) {
  return (
    <Dialog title="Delete meeting?" open={open} onClose={onCancel} testId={testId}>
      <p>“{title}”, its recording, transcript, speakers, summary and what the memory kept of it will be deleted.
        Tasks made from its action items stay on the board.</p>
      <div class="dialog-actions">
        <Button onClick={onCancel}>Cancel</Button>
        <Button variant="danger primary" data-testid="confirm-delete" onClick={onConfirm}>Delete</Button>
      </div>
    </Dialog>
  );
}
