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
// A note's element as the note shows it: its box on the canvas and place on the page, where it has them.
export interface CardOnNote {
  elementId: string; elementType: string; sourceId: string;
  box: { x: number; y: number; width: number; height: number; zIndex: number } | null;
  page: { id: string; columnIndex: number; orderInColumn: number } | null;
  // A card outside the area the list was asked for comes without its stored document
  // (`bodyJsonOmitted`), read afterwards with list_note_card_documents.
  noteCard: { title: string; bodyJson: string | null; bodyText: string | null; bodyJsonOmitted?: true } | null;
}
// A part of a note's canvas.
export interface CanvasArea { x: number; y: number; width: number; height: number }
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
export interface MeetingRecord { id: string; title: string; startedAt: string | null; endedAt: string | null; durationMs: number | null; status: string; createdAt: string; deletedAt?: string | null }
export interface TranscriptLineRecord { id: string; speakerId: string | null; text: string; timestamp: number; isFinal?: boolean; audioOffset?: number | null; edited?: boolean; endTimestamp?: number | null }
export interface Speaker { id: string; name: string; color: string }
export interface Summary { tldr?: string; keyPoints?: unknown; actionItems?: unknown; decisions?: unknown; createdAt?: number | null }
// Where a meeting's latest summary of this program run stands ("llm:summary-status" tells each
// change); `automatic` when the program asked for it by itself, `at` in ms since 1970.
export interface SummaryStatus { meetingId: string; state: "none" | "running" | "failed" | "done"; automatic: boolean; error?: string; at: number }
export interface Action { id: string; text: string; owner?: string | null; dueDate?: string | null; status?: string }
export interface ChatMessage { role: string; content: string }
export interface ObsidianExportResult { notePath: string; conflict: boolean; content: string | null }

export type Settings = Record<string, unknown>;

// Recording, transcription and the native tools.
export interface TranscriptSegment { id: string; meetingId: string; speakerId: string | null; text: string; timestamp: number; endTimestamp: number; isFinal: boolean }
export interface EngineInfo {
  id: "whisper" | "parakeet" | "moonshine"; name: string; installed: boolean; error: string | null;
  // Whisper only: each model size and whether its file is on this computer.
  models?: { id: string; file: string; installed: boolean }[];
}
export interface NativeSetupStatus { whisperCli: boolean; llamaCli: boolean; ffmpeg: boolean; allPresent: boolean }
export interface NativeSetupProgress { component: "ffmpeg" | "whisper-cli" | "llama-cli"; status: "installing" | "skipped" | "done" | "error"; message: string }
export interface FullProgress { meetingId: string; status: "converting" | "transcribing" | "saving" }
// Where a meeting's transcription stands: a run under way or to come ("waiting" until it has its
// turn and the recording's files), and how the last one ended.
export interface TranscriptionStatus {
  meetingId: string;
  running: boolean;
  step: FullProgress["status"] | "waiting" | null;
  last: { ok: boolean; error: string | null; segmentCount: number; at: number } | null;
}
// Calendar connection.
export type CalendarProvider = "google" | "microsoft";
export interface CalendarAttendee { name: string; email: string }
export interface CalendarEvent {
  id: string; title: string; startTime: number; endTime: number; attendees: CalendarAttendee[];
  location: string; meetingUrl: string; provider: string; calendarId: string; isOrganiser: boolean;
}
export interface CalendarReminder { event: CalendarEvent; minutesBefore: number }
export interface CalendarConnection { isConnected: boolean; accountEmail: string | null; lastSyncedAt: null }
// First run and look.
export interface OnboardingResult {
  ai_engine: "offline" | "byok" | "quorlen_hosted"; llm_provider: "local" | "anthropic" | "openai" | "google" | "ollama";
  llm_model: string | null; transcription_engine: string | null; transcription_local_pairing: boolean; download_on_wifi_only: boolean;
  key_verified: boolean; theme_preset: string; theme_tokens_override: string | null; typography_preset: "inter" | "system" | "mono_focus" | "serif_reader";
  mode: "dark" | "light"; show_welcome_card: boolean;
}
export interface CustomTheme { id: string; name: string; mode: "dark" | "light"; colorsJson: string; typographyJson: string; createdAt: string; updatedAt: string }
export interface ThemePreset { id: string; name: string; tokensJson: string; createdAt: string; lastUsedAt: string | null; isDeleted: boolean }
export interface CustomFont { id: string; displayName: string; familyName: string; filePath: string; fileSizeBytes: number; format: string; weight: number; style: string; createdAt: string }
export interface PackCounts { interestCount: number; tagCount: number; clusterCount: number }
// Local models: the catalogue listing, download progress and the note chat.
export type DownloadStatus = "not_downloaded" | "downloading" | "paused" | "downloaded" | "error";
export interface LocalModelState {
  modelId: string; downloadStatus: DownloadStatus; bytesDownloaded: number; bytesTotal: number; sha256Verified: boolean;
  lastUsedAt: string | null; errorDetail: string | null; downloadedAt: string | null;
}
export interface LocalModelListing {
  id: string; tier: string; family: string; displayName: string; plainLabel: string; plainTagline: string; fileUrl: string;
  fileSha256: string; fileSizeBytes: number; contextWindow: number;
  hardware: { minRamGb: number; recommendedRamGb: number; requiresGpu: boolean };
  performance: { estimatedTokPerSecCpu: number; estimatedTokPerSecGpu?: number };
  capabilities: Record<string, boolean>; hiddenFromNewUsers: boolean; releaseDate: string; licenseUrl: string;
  state: LocalModelState; eligible: boolean; eligibilityReason: string | null;
}
export interface DownloadProgress {
  modelId: string; status: "starting" | "downloading" | "verifying" | "completed" | "cancelled" | "error" | "deleted";
  bytesDownloaded: number; bytesTotal: number; percent: number; bytesPerSecond: number | null; etaSeconds: number | null;
  errorDetail: string | null;
}
export interface ChatRoutedReply { response: string; summaryUpdate: unknown; cutOff?: string }
// Device sync
export interface SyncSelf { deviceId: string; name: string }
export interface SyncStatus { enabled: boolean; port: number; running: boolean; deviceCount: number }
export interface SyncPairing { host: string; port: number; code: string; serverDeviceId: string }
export interface SyncDevice { deviceId: string; displayName: string; lastSeenAt: string | null; lastPullSeq: number }

type Id = { id: string };
type NoteArg = { noteId: string };
type Query = { query: string; limit: number };

// name -> [arguments, answer]
// Routed model tasks, the cloud budget and the retry queue.
export type RouterTaskId = "tagging" | "summarization" | "qna" | "memoryRetrieval" | "noteExpansion";
export interface TaskRoute { taskId: RouterTaskId; providerId: string; modelId: string; baseUrlOverride?: string; useRecommendation: boolean; updatedAt: string }
export interface RouteRecommendation { providerId: string; modelId: string; reason: string }
export interface BudgetSettings { monthlyCapUsd: number; warnThresholdPercent: number; enforced: boolean; updatedAt: string }
export interface UsageLedgerEntry {
  id: number; occurredAt: string; providerId: string; modelId: string; taskId: string | null; inputTokens: number; outputTokens: number;
  cacheReadTokens: number; cacheWriteTokens: number; estimatedCostUsd: number; durationMs: number;
  outcome: "success" | "error" | "timeout" | "cancelled";
}
export interface PendingCloudCall {
  id: number; queuedAt: string; taskId: string | null; providerId: string; modelId: string; requestJson: string;
  userConfirmedOverWarn: boolean; lastError: string | null; retryCount: number; lastAttemptedAt: string | null;
}
export interface RoutedSummary { meetingId: string; tldr: string; keyPoints: string[]; actionItems: unknown[]; decisions: string[]; createdAt: number }
export interface RoutedReport { id: string; title: string; content: string; summary: string }
export interface StoredReport { id: string; title: string; report_type?: string; content: string; summary: string | null; created_at?: number; createdAt?: number }
export interface MeetingPrep { context: string; suggestedQuestions: string[]; relevantHistory: string; thingsToWatch: string[] }
export interface CloudProviderListing {
  id: string; name: string; displayName: string; baseUrl: string; baseUrlEditable: boolean;
  keyFormat: { regex: string; placeholder: string; helpText: string } | null; status: string;
  models: { id: string; displayName: string; recommendedFor?: string[] }[];
}
// One piece of a streamed answer. `requestId` names the request it belongs to (the id the view
// gave the command); `cutOff` on the end event is the note of an answer kept as far as it came.
// `waiting` comes before any token when the model's server is busy with another of this program's
// requests, so the question waits its turn.
// `restart`: the answer starts over (its prompt was fitted again after the first words came).
export interface TokenEvent { token: string; done: boolean; error?: string; requestId?: string; cutOff?: string; waiting?: boolean; restart?: boolean }

// What the check of the database after a start found: the problem and the newest good backup.
export interface DbCheckStatus { damaged: boolean; problem: string | null; backup: string | null }

export interface Commands {
  get_platform: [{}, string];
  db_check_status: [{}, DbCheckStatus];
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
  list_cards_on_note: [NoteArg & { documentsWithin?: CanvasArea }, CardOnNote[]];
  list_note_card_documents: [{ ids: string[] }, { id: string; bodyJson: string | null }[]];
  create_page_position: [{ elementId: string; noteId: string; columnIndex: number; orderInColumn: number }, PagePosition];
  batch_update_page_positions: [{ updates: { id: string; columnIndex: number; orderInColumn: number }[] }, unknown];

  nc_load_note: [NoteArg, { note: CanvasNoteMeta; elements: CanvasElement[] }];
  nc_create_element: [{ noteId: string; element: Omit<CanvasElement, "id" | "noteId" | "createdAt" | "updatedAt"> }, CanvasElement];
  nc_delete_element: [{ elementId: string }, null];
  nc_batch_update_elements: [{ patches: ElementPatch[] }, CanvasElement[]];
  nc_create_link: [{ sourceElementId: string; target: LinkTarget; label?: string }, Link];
  nc_delete_link: [{ linkId: string }, null];
  nc_list_outgoing_links_for_elements: [{ elementIds: string[] }, Link[]];
  nc_search_notes_with_content: [Query, NoteHit[]];
  nc_search_notes_for_linking: [Query, NoteHit[]];
  nc_append_recovery_entry: [{ key: string; opJson: string }, null];
  nc_list_recovery_journals: [{}, RecoveryJournal[]];
  nc_consume_recovery_journal: [{ key: string; accept: boolean }, RecoveryReplay | null];

  storage_get_meetings: [{ limit?: number; offset?: number }, StoredMeeting[]];
  storage_get_meeting: [Id, StoredMeeting | null];
  storage_delete_meeting: [Id, null];
  storage_save_meeting: [{ meeting: StoredMeeting }, null];
  storage_get_transcript_lines: [{ meetingId: string }, TranscriptLineRecord[]];
  storage_get_summary: [{ meetingId: string }, Summary | null];
  db_get_speakers: [{ meetingId: string }, Speaker[]];
  db_get_actions_for_meeting: [{ meetingId: string }, Action[]];
  db_complete_action: [Id, unknown];
  db_get_chat_messages: [{ meetingId: string }, ChatMessage[]];
  create_meeting: [{ input: { title?: string; startedAt?: string }; noteId: string; x: number; y: number; width: number; height: number; zIndex: number }, MeetingRecord];
  get_meeting: [Id, MeetingRecord];
  transcription_start: [{ meetingId: string; autoStart?: boolean; background?: boolean }, TranscriptionStatus | null];
  transcription_status: [{ meetingId: string }, TranscriptionStatus];
  llm_summarise_routed: [{ meetingId: string; background?: boolean }, unknown];
  llm_summary_status: [{ meetingId: string }, SummaryStatus];
  llm_chat_routed: [{ meetingId: string; message: string; history: ChatMessage[]; requestId?: string }, unknown];
  llm_cancel_stream: [{ requestId: string }, boolean];
  obsidian_export_meeting: [{ meetingId: string }, ObsidianExportResult];
  obsidian_overwrite_note: [{ notePath: string; content: string }, unknown];
  obsidian_set_config: [{ enabled: boolean; apiKey: string; port: number; folder: string }, null];
  obsidian_test_connection: [{ apiKey: string; port: number }, unknown];
  set_launch_at_startup: [{ enabled: boolean }, null];
  audio_get_file_path: [{ meetingId: string }, string];
  audio_recover_interrupted: [{ meetingId: string; recordedHere?: boolean }, { recovered: boolean; status: string | null }];
  audio_stop_requested: [{ meetingId: string }, boolean];

  storage_update_transcript_line: [{ id: string; text: string; edited: boolean }, null];
  transcription_retranscribe_full: [{ meetingId: string; preserveEdited: boolean; autoStart?: boolean; background?: boolean }, TranscriptionStatus | null];
  transcription_retranscribe_chunk: [{ meetingId: string; lineId: string; startMs: number; endMs: number }, string];
  transcription_cancel_full: [{}, null];
  engines_get_available: [{}, EngineInfo[]];
  set_engine: [{ engine: string }, null];
  set_mode: [{ mode: string }, null];
  check_ffmpeg_available: [{}, boolean];
  native_setup_status: [{}, NativeSetupStatus];
  native_setup_install: [{}, null];
  calendar_get_status: [{}, { google: boolean; microsoft: boolean; apple: boolean }];
  calendar_get_connection_status: [{ provider: CalendarProvider }, CalendarConnection];
  calendar_connect: [{ provider: CalendarProvider }, string];
  calendar_disconnect: [{ provider: CalendarProvider }, null];
  calendar_get_events: [{}, CalendarEvent[]];
  calendar_create_event: [{ provider: CalendarProvider; title: string; startMs: number; endMs: number; attendees: string[] }, null];
  set_calendar_sync_frequency: [{ minutes: number }, null];
  onboarding_is_required: [{}, boolean];
  onboarding_complete: [{ result: OnboardingResult }, null];
  onboarding_dismiss: [{}, null];
  onboarding_reset: [{}, null];
  update_settings_mode: [{ mode: "dark" | "light" }, null];
  llm_store_api_key: [{ provider: string; key: string }, null];
  llm_set_active: [{ providerId: string; modelId: string }, null];
  llm_validate_key: [{ provider: string; key: string; baseUrl?: string | null }, boolean];
  llm_list_ollama_models: [{ baseUrl: string }, string[]];
  waitlist_submit: [{ email: string }, null];
  waitlist_queue_offline: [{ email: string }, null];
  profile_set: [{ input: { displayName?: string; archetypeId?: string; archetypePackVersion?: string } }, unknown];
  archetype_apply_pack: [{ archetypeId: string }, null];
  archetype_get_pack_counts: [{}, PackCounts];
  set_theme: [{ theme: string }, null];
  theme_list_custom: [{}, CustomTheme[]];
  theme_save_custom: [{ input: { id?: string | null; name: string; mode: "dark" | "light"; colorsJson: string; typographyJson: string } }, CustomTheme];
  theme_delete_custom: [Id, null];
  theme_get_active: [{}, string];
  theme_set_active: [{ themeId: string }, null];
  theme_save_preset: [{ id?: string | null; name: string; tokensJson: string }, ThemePreset];
  theme_list_user_presets: [{}, ThemePreset[]];
  theme_delete_preset: [Id, null];
  theme_export_file: [{ payload: unknown; suggestedName: string }, string | null];
  theme_import_file: [{}, { path: string; content: string } | null];
  theme_extract_palette_from_image: [{}, string[] | null];
  font_upload_file: [{ meta: { displayName: string; weight: number; style: string } }, CustomFont | null];
  font_list: [{}, CustomFont[]];
  font_read_bytes: [Id, number[]];
  font_delete: [Id, null];
  llm_is_available: [{}, boolean];
  llm_open_debug_log: [{}, string];
  llm_list_local_models: [{}, LocalModelListing[]];
  llm_download_model: [{ modelId: string }, null];
  llm_cancel_download: [{ modelId: string }, null];
  llm_delete_model: [{ modelId: string }, null];
  llm_chat_notes: [{ noteIds: string[]; meetingIds: string[]; message: string; history: ChatMessage[]; provider: string | null; modelId: string | null }, ChatRoutedReply];
  sync_get_self: [{}, SyncSelf];
  sync_status: [{}, SyncStatus];
  sync_set_enabled: [{ on: boolean }, null];
  sync_set_port: [{ port: number }, null];
  sync_generate_pairing: [{}, SyncPairing];
  sync_list_devices: [{}, SyncDevice[]];
  sync_unpair: [{ deviceId: string }, null];
}

// The meeting records of the current schema that a stored meeting is copied into.
export interface RecordLine { id: string; meetingId: string; speakerId: string | null; text: string; startMs: number; endMs: number }
export interface RecordSpeaker { id: string; meetingId: string; label: string; name: string | null; color: string | null }
export interface RecordAction { id: string; meetingId: string; body: string; assignee: string | null; dueDate: string | null; status: string }
export interface Commands {
  list_transcript_lines: [{ meetingId: string }, RecordLine[]];
  add_transcript_line: [{ input: { meetingId: string; speakerId: string | null; text: string; startMs: number; endMs: number; confidence: number | null }; sourceLineId?: string }, RecordLine];
  list_speakers: [{ meetingId: string }, RecordSpeaker[]];
  create_speaker: [{ input: { meetingId: string; label: string; name: string | null; color: string | null } }, RecordSpeaker];
  list_actions: [{ meetingId: string }, RecordAction[]];
  create_action: [{ input: { meetingId: string; body: string; assignee: string | null; dueDate: string | null; sourceActionId?: string | null } }, RecordAction];
  update_action: [{ input: { id: string; status?: string } }, RecordAction];
  create_summary: [{ input: { meetingId: string; body: string; model: string | null } }, unknown];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type AnswerOf<K extends CommandName> = Commands[K][1];

// The notes library (nl_ commands): its records and commands, merged into Commands above.
export interface LibraryWorkspace { id: string; name: string; description: string | null; colour: string; icon: string | null; createdAt: number; isActive: boolean }
export interface LibraryNode { id: string; workspaceId: string; parentId: string | null; name: string; level: number; description: string | null; colour: string; icon: string | null; sortOrder: number; createdAt: number }
export interface ManualNote { id: string; workspaceId: string; title: string; body: string | null; createdAt: number; updatedAt: number }
export interface TagDefinition { id: string; workspaceId: string; name: string; colour: string; createdAt: number }
export interface CardTag { id: string; tagId: string; tagName: string; tagColour: string }
export interface NlDocument {
  id: string; workspaceId: string; nodeId: string | null; meetingId: string | null; manualNoteId: string | null; title: string;
  docType: string; body: string | null; filePath: string | null; fileName: string | null; fileSize: number | null; mimeType: string | null;
  createdAt: number; updatedAt: number;
}
export interface CardContentBundle {
  nodeName: string; nodeDescription: string | null; meetingTitles: string[]; meetingSummaries: string[]; transcriptExcerpts: string[];
  manualNoteBodies: string[]; documentBodies: string[]; existingTagNames: string[];
}
export interface SuggestTagsInput { cardTitle: string; cardType: string; parentNames: string[]; content?: string | null }
type CardAnchors = { workspaceId: string; nodeId?: string | null; meetingId?: string | null; manualNoteId?: string | null };

export interface Commands {
  nl_get_workspaces: [{}, LibraryWorkspace[]];
  nl_create_workspace: [{ data: { name: string; description?: string; colour?: string; icon?: string } }, LibraryWorkspace];
  nl_update_workspace: [{ data: { id: string; name?: string; description?: string; colour?: string; icon?: string; isActive?: boolean } }, null];
  nl_delete_workspace: [Id, null];
  nl_onboarding_status: [{}, { completed: boolean; completedAt: number | null }];
  nl_complete_onboarding: [{}, null];
  nl_get_nodes: [{ workspaceId: string }, LibraryNode[]];
  nl_create_node: [{ data: { workspaceId: string; parentId?: string | null; name: string; level?: number; description?: string; colour?: string; icon?: string; sortOrder?: number } }, LibraryNode];
  nl_update_node: [{ data: { id: string; name?: string; description?: string; colour?: string; sortOrder?: number; parentId?: string | null } }, null];
  nl_delete_node: [Id, null];
  nl_reorder_nodes: [{ ids: string[] }, null];
  nl_get_manual_notes: [{ workspaceId: string }, ManualNote[]];
  nl_create_manual_note: [{ data: { workspaceId: string; title: string; body?: string | null } }, ManualNote];
  nl_update_manual_note: [{ data: { id: string; title?: string; body?: string } }, null];
  nl_delete_manual_note: [Id, null];
  nl_get_tag_definitions: [{ workspaceId: string }, TagDefinition[]];
  nl_create_tag_definition: [{ input: { workspaceId: string; name: string; colour?: string | null } }, TagDefinition];
  nl_delete_tag_definition: [{ tagId: string }, null];
  nl_apply_tag: [{ input: CardAnchors & { tagId: string } }, CardTag];
  nl_remove_card_tag: [{ cardTagId: string }, null];
  nl_get_tags_for_card: [CardAnchors, CardTag[]];
  nl_get_documents: [CardAnchors, NlDocument[]];
  nl_get_document_by_id: [Id, NlDocument | null];
  nl_create_document: [{ input: CardAnchors & { title: string; docType: string; body?: string | null } }, NlDocument];
  nl_update_document: [{ input: { id: string; title?: string | null; body?: string | null } }, null];
  nl_delete_document: [{ docId: string }, null];
  nl_attach_file: [CardAnchors & { sourcePath: string; fileName: string; fileSize: number; mimeType: string }, NlDocument];
  nl_open_file: [{ docId: string }, null];
  nl_save_image: [{ workspaceId: string; fileName: string; data: number[] }, string];
  nl_gather_card_content: [CardAnchors, CardContentBundle];
  nl_suggest_tags: [{ input: SuggestTagsInput }, string[]];
}

// Integrations catalogue and canvas layouts.
export interface IntegrationPermission { granted: boolean; name: string; description: string }
export interface ToolbarSurface { icon: string; label: string; componentRef: string; expandsTo: string | null }
export interface CanvasCardTypeSurface { type: string; label: string; icon: string; componentRef: string }
export interface SettingsSectionSurface { sectionId: string; label: string; icon: string; order: number; moduleRef: string }
export interface EdgePanelSurface { edge: string; label: string; icon: string; componentRef: string }
export interface IntegrationSurfaces {
  toolbar: ToolbarSurface | null; canvasCardType: CanvasCardTypeSurface | null;
  settingsSection: SettingsSectionSurface | null; edgePanel: EdgePanelSurface | null;
}
export interface IntegrationReview { id: string; author: string; rating: number; date: string; title: string | null; body: string; helpfulCount: number }
export interface IntegrationManifest {
  id: string; name: string; tagline: string; description: string; iconUrl: string; iconRef: string | null;
  publisher: string; publisherUrl: string | null; version: string; releaseDate: string; category: string; tags: string[];
  status: string; pricing: string; permissions: IntegrationPermission[]; surfaces: IntegrationSurfaces;
  rating: { average: number | null; count: number }; reviews: IntegrationReview[]; screenshots: { src: string; alt: string }[];
  keyFeatures: string[]; changelog: string; allowReviewSubmission: boolean; reviewSubmissionUrl: string | null;
  websiteUrl: string | null; supportUrl: string | null;
}
export interface InstalledIntegration {
  id: string; enabled: boolean; configJson: string | null; version: string | null;
  enabledAt: string | null; disabledAt: string | null; createdAt: string; updatedAt: string;
}
export type LayoutScope = "canvas" | "note" | "both" | "noteCanvas";
export interface LayoutRecord {
  id: string; name: string; description: string | null; kind: "preset" | "user"; scope: LayoutScope; specJson: string;
  thumbnail: string | null; workspaceId: string | null; pinned: boolean; lastUsedAt: string | null; createdAt: string; updatedAt: string;
}

export interface Commands {
  integration_list_catalog: [{}, IntegrationManifest[]];
  integration_list_installed: [{}, InstalledIntegration[]];
  integration_get_status: [Id, InstalledIntegration | null];
  integration_set_enabled: [{ id: string; on: boolean }, InstalledIntegration];
  integration_get_config: [Id, string | null];
  integration_set_config: [{ id: string; json: string }, null];
  integration_remove_data: [Id, null];
  integration_open_external_url: [{ url: string }, null];
  integration_notify_me: [{ integrationId: string }, null];
  integration_notify_list: [{}, string[]];

  layouts_list: [{ scope: string; workspaceId?: string | null }, LayoutRecord[]];
  layouts_get: [Id, LayoutRecord];
  layouts_update: [{ input: { id: string; name?: string; description?: string; specJson?: string; pinned?: boolean } }, LayoutRecord];
  layouts_delete: [Id, null];
  layouts_duplicate: [{ id: string; newName: string }, LayoutRecord];
  layouts_mark_used: [Id, null];
  layouts_export_json: [Id, string];
  layouts_import_json: [{ json: string; workspaceId?: string | null }, LayoutRecord];

  llm_router_get_routing: [{}, TaskRoute[]];
  llm_router_set_routing: [{ taskId: RouterTaskId; providerId: string; modelId: string; baseUrlOverride?: string | null; useRecommendation: boolean }, null];
  llm_router_reset_routing: [{}, null];
  llm_router_recommend_for_task: [{ taskId: RouterTaskId }, RouteRecommendation];
  budget_get_settings: [{}, BudgetSettings];
  budget_set_settings: [{ monthlyCapUsd: number; warnThresholdPercent: number; enforced: boolean }, null];
  budget_get_current_month_spend: [{}, number];
  budget_get_usage_history: [{ limit: number; daysBack?: number | null }, UsageLedgerEntry[]];
  pending_cloud_calls_list: [{}, PendingCloudCall[]];
  pending_cloud_calls_cancel: [{ id: number }, null];
  pending_cloud_calls_retry_now: [{}, null];
  llm_generate_report_routed: [{ meetingIds: string[]; reportType: string; voiceOverride?: string }, RoutedReport];
  llm_prepare_meeting_routed: [{ calendarEvent: unknown; previousMeetings: string[]; relevantNotes: string[]; voiceOverride?: string }, MeetingPrep];
  db_get_reports: [{}, StoredReport[]];
  llm_list_cloud_providers: [{}, CloudProviderListing[]];
  llm_has_provider_key: [{ providerId: string }, boolean];
  llm_delete_provider_key: [{ providerId: string }, null];
  llm_get_provider_base_url: [{ providerId: string }, string | null];
  llm_set_provider_base_url: [{ providerId: string; baseUrl: string }, null];
  llm_delete_provider_base_url: [{ providerId: string }, null];
}

// Speaker diarization, voiceprints and voice presets.
export interface DiarizationCluster { label: string; sampleLines: string[]; lineIds: string[]; totalLines: number; suggestedName?: string }
export interface DiarizationComplete { meetingId: string; clusters: DiarizationCluster[] }
export interface DiarizationFailure { meetingId: string; error: string }
export interface SpeakerAssignment { label: string; newName: string; participantId?: string }
export interface VoicePreset {
  id: string; displayName: string; shortDescription: string; exampleOutput: string; systemPromptPrefix: string;
  formattingHints: { preferBullets: boolean; targetLength: string; allowHeadings: boolean; tone: string };
}
export interface VoicePreferences { defaultPreset: string; askEachTime: boolean; lastUsedPreset: string }
export interface Commands {
  diarization_run: [{ meetingId: string; numSpeakers?: number | null }, null];
  diarization_is_available: [{}, boolean];
  diarization_confirm: [{ meetingId: string; assignments: SpeakerAssignment[] }, { success: boolean; updated: number }];
  diarization_get_segments: [{ meetingId: string }, { label: string; totalLines: number }[]];
  diarization_has_run: [{ meetingId: string }, boolean];
  speakers_clear_embeddings: [{}, number];
  voice_list_presets: [{}, VoicePreset[]];
  voice_get_preset: [{ id: string }, VoicePreset | null];
  voice_get: [{}, VoicePreferences];
  voice_set: [{ input: Partial<VoicePreferences> }, VoicePreferences];
}

// The task board and the knowledge graph.
export type TaskStatus = "pending" | "in_progress" | "done" | "cancelled";
export type TaskPriority = "low" | "medium" | "high";
export type ReactionKind = "ack" | "looking" | "blocked" | "important";
export interface Task {
  id: string; meetingId: string | null; parentActionId: string | null; title: string; description: string | null;
  bodyJson: string | null; bodyText: string | null; assignee: string | null; dueDate: string | null; priority: string;
  status: string; columnId: string | null; sortOrder: number; createdBy: string | null; createdAt: string; updatedAt: string;
  deletedAt: string | null; subtaskCount: number; subtaskDoneCount: number; sourceMeetingTitle: string | null; tags: string[];
  reactions: { reaction: string; count: number }[]; myReactions: string[];
}
export interface TaskActivity { id: string; actionId: string; activityType: string; actor: string | null; fromValue: string | null; toValue: string | null; createdAt: string }
export interface TaskFilter {
  includeSubtasks?: boolean; includeDone?: boolean; assignees?: string[]; priorities?: string[]; statuses?: string[];
  sourceMeetingIds?: string[]; dueWindow?: string; search?: string; workspaceId?: string; boardId?: string; tags?: string[];
}
export interface CreateTaskInput {
  title: string; description?: string | null; status?: string; meetingId?: string | null; bodyJson?: string | null;
  parentActionId?: string | null; dueDate?: string | null; bodyText?: string | null; sortOrder?: number; createdBy?: string;
  assignee?: string | null; priority?: string;
}
export interface TaskPatch {
  title?: string; description?: string; bodyJson?: string; bodyText?: string; assignee?: string | null; dueDate?: string | null;
  priority?: string; status?: string; sortOrder?: number; tags?: string[];
}
export interface TaskBoard {
  id: string; name: string; workspaceId: string | null; filterJson: string | null; columnOrderJson: string | null;
  isDefault: boolean; isSystem: boolean; sortOrder: number; createdAt: string; updatedAt: string; deletedAt: string | null;
}
export interface BoardPatch { name?: string | null; workspaceId?: string | null; filterJson?: string | null; columnOrderJson?: string | null; sortOrder?: number | null }
export interface GraphNode {
  id: string; title: string; createdAt: string; duration: number | null; status: string; participantCount: number;
  description: string; clusterId: string | null;
}
export interface GraphLink { id: string; sourceMeetingId: string; targetMeetingId: string; strength: number; sharedTopics: string[]; linkType: string; createdAt: number }
export interface GraphCluster { id: string; name: string; colour: string; meetingIds: string[]; description: string | null; tags: string[]; createdAt: string | number; updatedAt: string | number }
export interface GraphData { meetings: GraphNode[]; links: GraphLink[]; clusters: GraphCluster[]; layout: unknown[]; topics: unknown[] }
export interface GraphLayoutPosition { meetingId: string; x: number; y: number; pinned: boolean }
export interface GraphAnalysisProgress { processed: number; total: number; currentMeeting: string | null; complete: boolean; linksCreated?: number; failed?: number }

export interface Commands {
  task_create: [{ input: CreateTaskInput }, Task];
  task_update: [{ id: string; patch: TaskPatch }, Task];
  task_list: [{ filter?: TaskFilter | null }, Task[]];
  task_get: [Id, Task | null];
  task_subtasks_list: [{ parentId: string }, Task[]];
  task_activity_list: [{ actionId: string }, TaskActivity[]];
  task_assignees_distinct: [{ workspaceId?: string | null }, string[]];
  task_meetings_with_tasks: [{ workspaceId?: string | null }, { meetingId: string; title: string | null; taskCount: number }[]];
  task_move: [{ id: string; newStatus: string; newSortOrder: number; newColumnId?: string | null }, Task];
  task_resequence_column: [{ boardId?: string | null; status: string }, Task[]];
  task_delete: [Id, null];
  task_reaction_toggle: [{ taskId: string; kind: string }, Task];
  task_board_list: [{ workspaceId?: string | null }, TaskBoard[]];
  task_board_get: [Id, TaskBoard | null];
  task_board_create: [{ name: string; workspaceId?: string | null; filterJson?: string | null }, TaskBoard];
  task_board_update: [{ id: string; patch: BoardPatch }, TaskBoard];
  task_board_delete: [Id, null];
  task_export_md: [Id, string | null];
  task_board_export_md: [Id, string | null];

  graph_get_data: [{}, GraphData];
  graph_save_layout: [{ positions: GraphLayoutPosition[] }, null];
  graph_analyse_all: [{}, null];
  graph_analyse_one: [{ meetingId: string }, null];
}

// The memory profile (mem_ commands): the vocabulary, the bounds, the proposals of the local
// model, export, import and clearing.
export interface MemProfile {
  id: number; identityDescriptor: string; primaryDomains: string; workingStyleHints: string | null;
  stability: number | null; setupMode: string; createdAt: string; updatedAt: string;
}
export interface MemInterest {
  id: string; name: string; displayName: string; description: string; weight: number | null; source: string;
  isActive: number; embeddingId: string | null; createdAt: string; updatedAt: string;
}
export type MemCluster = MemInterest;
export interface MemTag {
  id: string; interestId: string; name: string; displayName: string; description: string | null; weight: number | null;
  useCount: number; source: string; isActive: number; embeddingId: string | null; createdAt: string; updatedAt: string;
}
export interface MemBounds {
  maxInterests: number; targetInterests: number; maxClusters: number; targetClusters: number; maxTagsPerInterest: number;
  targetTagsPerInterest: number; maxTotalTags: number; maxClustersPerTag: number; topTagsFinal: number; stageBMode: string;
  hybridEnabled: boolean; hybridTriggerThreshold: number | null; topChunks: number; clusterBonusCoefficient: number | null;
  contextTokensLocal: number; stageBCloudProvider: string; contextTokensCloud: number; recencyHalfLifeDays: number | null;
  strengthThreshold: number | null;
}
export interface TagObj { name: string; displayName: string; description: string }
export interface InferenceProposal {
  identityDescriptor: string; primaryDomains: string[];
  interests: { name: string; displayName: string; description: string; tags: TagObj[] }[];
}
export interface ClusterProposal {
  clusters: { name: string; displayName: string; description: string; memberships: { tagName: string; weight: number | null }[] }[];
}
type VocabularyInput = { name: string; displayName: string; description: string; weight: number; source: string };
type VocabularyEdit = { displayName: string; description: string; weight: number };

export interface Commands {
  mem_profile_get: [{}, MemProfile | null];
  mem_profile_upsert: [{ input: { identityDescriptor: string; primaryDomains: string; workingStyleHints?: string | null; stability: number; setupMode: string } }, MemProfile];
  mem_interests_list: [{}, MemInterest[]];
  mem_interest_add: [{ input: VocabularyInput }, MemInterest];
  mem_interest_update: [{ id: string; input: VocabularyEdit }, MemInterest];
  mem_interest_deprecate: [Id, null];
  mem_tags_list: [{ interestId?: string | null }, MemTag[]];
  mem_tag_add: [{ input: { interestId: string; name: string; displayName: string; description?: string | null; weight: number; source: string } }, MemTag];
  mem_tag_update: [{ id: string; input: { displayName: string; description?: string | null; weight: number } }, MemTag];
  mem_tag_deprecate: [Id, null];
  mem_clusters_list: [{}, MemCluster[]];
  mem_cluster_add: [{ input: VocabularyInput }, MemCluster];
  mem_cluster_update: [{ id: string; input: VocabularyEdit }, MemCluster];
  mem_cluster_deprecate: [Id, null];
  mem_cluster_tags_list: [{ clusterId: string }, { tag: MemTag; weight: number | null }[]];
  mem_tag_clusters_list: [{ tagId: string }, { cluster: MemCluster; weight: number | null }[]];
  mem_cluster_assign_tag: [{ tagId: string; clusterId: string; weight: number; source: string }, null];
  mem_cluster_remove_tag: [{ tagId: string; clusterId: string }, null];
  mem_cluster_merge: [{ fromClusterId: string; intoClusterId: string }, null];
  mem_bounds_get: [{}, MemBounds];
  mem_bounds_set: [{ bounds: MemBounds }, MemBounds];
  mem_personality_run_inference: [{ guidance?: string | null; noteIds?: string[] | null }, InferenceProposal];
  mem_personality_accept_proposal: [{ proposal: InferenceProposal }, null];
  mem_cluster_propose_from_vocabulary: [{}, ClusterProposal];
  mem_cluster_recluster: [{ preserveUserDeclared: boolean }, ClusterProposal];
  mem_cluster_accept_proposal: [{ proposal: ClusterProposal }, null];
  mem_profile_export: [{}, string];
  mem_profile_import: [{ json: string; overwrite: boolean }, null];
  mem_clear_all_data: [{}, null];
}

// Memory ingestion and tagging: a note's tagging status and tags, chunk tags, exclusion, re-tagging.
export interface NoteTagStatus {
  state: "red" | "yellow" | "green"; totalElements: number; taggedElements: number; staleElements: number; untaggedElements: number;
  pendingElements: number; currentChunkDone: number; currentChunkTotal: number; inProgress: boolean; hasError: boolean; lastTaggedAt: string | null;
}
export interface NoteTagChunk { chunkId: string; elementId: string; text: string; strength: number }
export interface NoteTagGroup { tagId: string; displayName: string; interestDisplayName: string; chunkCount: number; elementIds: string[]; chunks: NoteTagChunk[] }
export interface ChunkTagView { tagId: string; name: string; displayName: string; strength: number; source: string; rationale: string | null; clusterNames: string[] }
export interface ChunkWithTags { chunkId: string; seqIndex: number; textContent: string; charStart: number; charEnd: number; sourceKind: string; tags: ChunkTagView[] }
export type ChunkTagSource = "ai_suggested_accepted" | "user_manual" | "user_corrected";

export interface Commands {
  mem_note_tag_status: [{ noteId: string }, NoteTagStatus];
  mem_note_tags: [{ noteId: string }, NoteTagGroup[]];
  mem_note_remove_tag: [{ noteId: string; tagId: string }, number];
  mem_note_excluded_elements: [{ noteId: string }, string[]];
  mem_ingest_note: [{ noteId: string; depth?: number }, { jobsEnqueued: number }];
  mem_ingest_element: [{ elementId: string }, { chunksCreated: number; chunksUpdated: number; chunksDeleted: number }];
  mem_chunk_tags_for_element: [{ elementId: string }, ChunkWithTags[]];
  mem_chunk_tag_override: [{ chunkId: string; tagId: string; newStrength: number; newSource: ChunkTagSource }, null];
  mem_element_set_exclude_from_memory: [{ elementId: string; excluded: boolean }, null];
  mem_retag_all: [{}, { jobsEnqueued: number }];
  mem_tag_rename: [{ tagId: string; newDisplayName: string }, null];
  mem_tags_bulk_deprecate: [{ tagIds: string[] }, null];
  mem_tag_merge: [{ fromId: string; intoId: string }, { chunkTagsMerged: number; chunkTagsDropped: number; clustersUpdated: number }];
}

// Memory answers: a question answered from the user's own notes and meetings. The answer arrives
// as "mem:answer_token" events; the result (and "mem:answer_manifest") is the JSON text of the
// cited sources.
export interface AnswerSource { sourceN: number; chunkId: string; elementId: string; kind: string; title: string; createdAt: string }
export interface ChatTurn { role: string; content: string }
export interface Commands {
  mem_answer_query: [{ query: string; history: ChatTurn[]; useMemory: boolean; requestId?: string }, string];
}

// The memory's own cloud keys (never read back), chunk previews and the manual tagging batch.
export type MemCloudProvider = "anthropic" | "openai" | "google";
export interface ChunkSample { chunkId: string; textPreview: string; elementTitle: string; elementKind: string }
export interface BatchTagResult { total: number; tagged: number; skipped: number; failed: number; budgetStopped: boolean }

export interface Commands {
  mem_cloud_api_key_set: [{ provider: MemCloudProvider; key: string }, null];
  mem_cloud_api_key_test: [{ provider: MemCloudProvider }, null];
  mem_cloud_api_key_delete: [{ provider: MemCloudProvider }, null];
  mem_sample_chunks: [{ limit: number }, ChunkSample[]];
  tagger_run_batch: [{}, BatchTagResult];
}

// Memory suggestions, the adaptive pass that proposes them, and the prompt editor.
export type SuggestionKind = "add_interest" | "add_cluster" | "add_tag" | "rename_tag" | "deprecate_tag" | "rename_cluster" | "deprecate_cluster";
export type SuggestionStatus = "pending" | "approved" | "rejected" | "expired";
export interface MemSuggestion { id: string; kind: SuggestionKind; dataJson: string; rationale: string; status: SuggestionStatus; proposedAt: string; reviewedAt: string | null }
export interface AdaptiveRunResult { suggestionsProposed: number; suggestionsDeduped: number; skippedReason: string | null }
export interface PromptListing { id: string; label: string; description: string; isOverridden: boolean; placeholders: string[] }
export interface PromptDetail { id: string; label: string; description: string; activeTemplate: string; defaultTemplate: string; isOverridden: boolean; placeholders: string[]; version: number }
export interface PromptTestInput { promptId: string; substitutions: Record<string, string>; overrideTemplate?: string | null; maxTokens?: number | null }
export interface PromptTestResult { promptId: string; renderedPrompt: string; rawOutput: string; latencyMs: number }

export interface Commands {
  mem_suggestions_list: [{ status?: SuggestionStatus | null }, MemSuggestion[]];
  mem_suggestions_pending_count: [{}, number];
  mem_suggestion_approve: [Id, null];
  mem_suggestion_reject: [Id, null];
  mem_adaptive_run_now: [{}, AdaptiveRunResult];
  mem_prompt_list: [{}, PromptListing[]];
  mem_prompt_get: [{ promptId: string }, PromptDetail];
  mem_prompt_save_override: [{ promptId: string; template: string }, null];
  mem_prompt_revert: [{ promptId: string }, null];
  mem_prompt_test: [{ input: PromptTestInput }, PromptTestResult];
}
