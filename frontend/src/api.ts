// The back end's records and commands as the front end uses them: each command's argument object
// and answer, written once. `call` in ipc.ts is typed by this map.

export interface Workspace { id: string; name: string; color: string | null; icon: string | null; createdAt: string; updatedAt: string; deletedAt: string | null }
export interface Note {
  id: string; workspaceId: string; parentId: string | null; title: string; sortOrder: number;
  createdAt: string; updatedAt: string; deletedAt: string | null; noteType: NoteType; pageColumnCount: number | null;
}
export type NoteType = "canvas" | "page";
export interface NoteCard { id: string; title: string; bodyJson: string | null; bodyText: string | null; conversationId: string | null; createdAt: string; updatedAt: string; deletedAt: string | null }
export interface ElementRecord { id: string; ownerNoteId: string; elementType: string; sourceId: string; createdAt: string; updatedAt: string; deletedAt: string | null }
export interface CanvasPosition { id: string; elementId: string; noteId: string; x: number; y: number; width: number; height: number; zIndex: number }
export interface PagePosition { id: string; elementId: string; noteId: string; columnIndex: number; orderInColumn: number }
export interface PageElement { element: ElementRecord; pagePosition: PagePosition; noteCard: NoteCard | null }
// One element as the canvas commands see it; `payload` is JSON text.
export interface CanvasElement { id: string; noteId: string; type: string; x: number; y: number; width: number; height: number; zIndex: number; payload: string; createdAt: number; updatedAt: number }
export interface CanvasNoteMeta { id: string; workspaceId: string; title: string; noteType: NoteType; pageColumnCount: number | null; canvasPanX: number; canvasPanY: number; canvasZoom: number }
export interface ElementPatch { id: string; x?: number; y?: number; width?: number; height?: number; zIndex?: number }
export interface Link { id: string; sourceElementId: string; targetKind: "element" | "note"; targetNoteId: string; targetElementId: string | null; label: string | null; createdAt: number }
export interface LinkTarget { kind: "element" | "note"; targetNoteId: string; targetElementId?: string }
export interface NoteHit { id: string; title: string; updatedAt: number }
export interface RecoveryJournal { key: string; entryCount: number; latestTimestamp: number }
export interface RecoveryReplay { noteId: string | null; title: string | null; elements: CanvasElement[] }

export interface StoredMeeting { id: string; title: string; createdAt: number; duration: number | null; status: string; participants?: unknown; description?: string | null; tags?: string | null }
export interface MeetingRecord { id: string; title: string; startedAt: string | null; endedAt: string | null; durationMs: number | null; status: string; createdAt: string }
export interface TranscriptLineRecord { id: string; speakerId: string | null; text: string; timestamp: number; isFinal?: boolean }
export interface Speaker { id: string; name: string; color: string }
export interface Summary { tldr?: string; keyPoints?: unknown; actionItems?: unknown; decisions?: unknown }
export interface Action { id: string; text: string; owner?: string | null; status?: string }
export interface ChatMessage { role: string; content: string }
export interface ObsidianExportResult { notePath: string; conflict: boolean; content: string | null }

export type Settings = Record<string, unknown>;

// Device sync
export interface SyncSelf { deviceId: string; name: string }
export interface SyncStatus { enabled: boolean; port: number; running: boolean; deviceCount: number }
export interface SyncPairing { host: string; port: number; code: string; serverDeviceId: string }
export interface SyncDevice { deviceId: string; displayName: string; lastSeenAt: string | null; lastPullSeq: number }

type Id = { id: string };
type NoteArg = { noteId: string };
type Query = { query: string; limit: number };

// name -> [arguments, answer]
export interface Commands {
  get_platform: [{}, string];
  get_settings: [{}, Settings];
  update_settings: [{ settings: Settings }, null];
  settings_get_value: [{ key: string }, unknown];
  settings_set_value: [{ key: string; value: unknown }, null];

  list_workspaces: [{}, Workspace[]];
  create_workspace: [{ input: { name: string } }, Workspace];
  update_workspace: [{ input: { id: string; name?: string } }, Workspace];
  delete_workspace: [Id, null];
  list_notes: [{ workspaceId: string }, Note[]];
  get_note: [Id, Note];
  create_note: [{ input: { workspaceId: string; title: string; parentId?: string; noteType?: NoteType; pageColumnCount?: number | null } }, Note];
  update_note: [{ input: { id: string; title?: string; parentId?: string; sortOrder?: number } }, Note];
  delete_note: [Id, null];
  update_note_layout: [{ noteId: string; noteType: NoteType; pageColumnCount: number | null }, Note];

  get_note_card: [Id, NoteCard];
  create_note_card: [{ input: { title?: string; bodyJson?: string; bodyText?: string }; noteId: string; x: number; y: number; width: number; height: number; zIndex: number }, NoteCard];
  update_note_card: [{ input: { id: string; title?: string; bodyJson?: string; bodyText?: string } }, NoteCard];
  list_elements_on_note: [NoteArg, ElementRecord[]];
  list_canvas_positions: [NoteArg, CanvasPosition[]];
  list_page_elements: [NoteArg, PageElement[]];
  create_page_position: [{ elementId: string; noteId: string; columnIndex: number; orderInColumn: number }, PagePosition];
  batch_update_page_positions: [{ updates: { id: string; columnIndex: number; orderInColumn: number }[] }, unknown];

  nc_load_note: [NoteArg, { note: CanvasNoteMeta; elements: CanvasElement[] }];
  nc_create_element: [{ noteId: string; element: Omit<CanvasElement, "id" | "noteId" | "createdAt" | "updatedAt"> }, CanvasElement];
  nc_delete_element: [{ elementId: string }, null];
  nc_batch_update_elements: [{ patches: ElementPatch[] }, CanvasElement[]];
  nc_create_link: [{ sourceElementId: string; target: LinkTarget; label?: string }, Link];
  nc_delete_link: [{ linkId: string }, null];
  nc_list_outgoing_links: [{ elementId: string }, Link[]];
  nc_search_notes_with_content: [Query, NoteHit[]];
  nc_search_notes_for_linking: [Query, NoteHit[]];
  nc_append_recovery_entry: [{ key: string; opJson: string }, null];
  nc_list_recovery_journals: [{}, RecoveryJournal[]];
  nc_consume_recovery_journal: [{ key: string; accept: boolean }, RecoveryReplay | null];

  storage_get_meetings: [{ limit?: number; offset?: number }, StoredMeeting[]];
  storage_get_meeting: [Id, StoredMeeting | null];
  storage_save_meeting: [{ meeting: StoredMeeting }, null];
  storage_get_transcript_lines: [{ meetingId: string }, TranscriptLineRecord[]];
  storage_get_summary: [{ meetingId: string }, Summary | null];
  db_get_speakers: [{ meetingId: string }, Speaker[]];
  db_get_actions_for_meeting: [{ meetingId: string }, Action[]];
  db_complete_action: [Id, unknown];
  db_get_chat_messages: [{ meetingId: string }, ChatMessage[]];
  create_meeting: [{ input: { title?: string; startedAt?: string }; noteId: string; x: number; y: number; width: number; height: number; zIndex: number }, MeetingRecord];
  get_meeting: [Id, MeetingRecord];
  transcription_start: [{ meetingId: string }, unknown];
  llm_summarise_routed: [{ meetingId: string }, unknown];
  llm_chat_routed: [{ meetingId: string; message: string; history: ChatMessage[] }, unknown];
  obsidian_export_meeting: [{ meetingId: string }, ObsidianExportResult];
  obsidian_overwrite_note: [{ notePath: string; content: string }, unknown];
  obsidian_set_config: [{ enabled: boolean; apiKey: string; port: number; folder: string }, null];
  obsidian_test_connection: [{ apiKey: string; port: number }, unknown];
  set_launch_at_startup: [{ enabled: boolean }, null];
  audio_get_file_path: [{ meetingId: string }, string];

  sync_get_self: [{}, SyncSelf];
  sync_status: [{}, SyncStatus];
  sync_set_enabled: [{ on: boolean }, null];
  sync_set_port: [{ port: number }, null];
  sync_generate_pairing: [{}, SyncPairing];
  sync_list_devices: [{}, SyncDevice[]];
  sync_unpair: [{ deviceId: string }, null];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type AnswerOf<K extends CommandName> = Commands[K][1];
