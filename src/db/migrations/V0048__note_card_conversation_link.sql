-- A card may stand for a saved chat conversation.
ALTER TABLE note_cards ADD COLUMN conversation_id TEXT REFERENCES chat_conversations(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_note_cards_conversation ON note_cards (conversation_id);
