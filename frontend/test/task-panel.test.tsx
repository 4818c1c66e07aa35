// @vitest-environment happy-dom
// The task panel beside the board: a card moved while its panel is open shows its new place in the
// panel, also when the move lands in the same second as the change before it.
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import type { Task } from "../src/api";
import { TasksView } from "../src/views/TasksView";
import { fakeBackend } from "./fake-backend";

afterEach(cleanup);

const stored: Task = {
  id: "t1", meetingId: null, parentActionId: null, title: "Write the minutes", description: null, bodyJson: null,
  bodyText: null, assignee: null, dueDate: null, priority: "medium", status: "done", columnId: null, sortOrder: 0,
  createdBy: null, createdAt: "2026-12-19 10:00:00", updatedAt: "2026-12-19 10:00:01", deletedAt: null,
  subtaskCount: 0, subtaskDoneCount: 0, sourceMeetingTitle: null, tags: [], reactions: [], myReactions: [],
};

describe("task panel", () => {
  it("follows a move made within the second of the change before it", async () => {
    let task = { ...stored };
    fakeBackend({
      task_board_list: () => [],
      task_list: () => [task],
      task_assignees_distinct: () => [],
      task_meetings_with_tasks: () => [],
      task_get: () => task,
      task_subtasks_list: () => [],
      task_activity_list: () => [],
      // The store counts change times in whole seconds: this move keeps the stamp it had.
      task_move: (a) => { task = { ...task, status: a.newStatus, sortOrder: a.newSortOrder }; return task; },
    });
    render(<TasksView />);
    fireEvent.click(await screen.findByText("Write the minutes"));
    const panel = await screen.findByTestId("task-panel");
    await waitFor(() => expect((within(panel).getByLabelText("Status") as HTMLSelectElement).value).toBe("done"));

    const target = document.querySelector('[data-testid="task-column"][data-column="in_progress"]')!;
    fireEvent.drop(target, { dataTransfer: { getData: () => "t1" } });
    await waitFor(() => expect(target.textContent).toContain("Write the minutes"));
    await waitFor(() => expect((within(panel).getByLabelText("Status") as HTMLSelectElement).value).toBe("in_progress"));
  });
});
