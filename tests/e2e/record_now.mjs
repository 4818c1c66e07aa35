// Starting a recording the way a user does: a title on the Meetings page and "Record now".
import { expect } from "./playwright.mjs";

// The id of the stored meeting of that title.
export async function meetingNamed(host, title) {
  const meetings = await host.invoke("storage_get_meetings", { limit: 50, offset: 0 });
  return meetings.find((m) => m.title === title)?.id;
}

export async function openRecordNow(page, title) {
  await page.getByRole("link", { name: "Meetings" }).first().click();
  await page.getByLabel("Meeting title").fill(title);
}

// Records a new meeting of that title until its recording bar shows; answers its id.
export async function recordNow(page, host, title) {
  await openRecordNow(page, title);
  await page.getByTestId("record-now").click();
  await expect(page.getByTestId("recording-bar")).toBeVisible({ timeout: 90_000 });
  return meetingNamed(host, title);
}
