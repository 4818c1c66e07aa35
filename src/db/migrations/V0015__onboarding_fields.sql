-- Onboarding state and look preferences: one row, "default".
CREATE TABLE IF NOT EXISTS settings (
    id                           TEXT PRIMARY KEY DEFAULT 'default',
    onboarded_at                 TIMESTAMP,
    onboarding_completed         BOOLEAN DEFAULT FALSE,
    onboarding_dismissed_at      TIMESTAMP,
    ai_engine                    TEXT,
    llm_provider                 TEXT,
    llm_model                    TEXT,
    transcription_engine         TEXT,
    transcription_local_pairing  BOOLEAN DEFAULT TRUE,
    download_on_wifi_only        BOOLEAN DEFAULT TRUE,
    key_verified                 BOOLEAN DEFAULT FALSE,
    theme_preset                 TEXT DEFAULT 'midnight',
    theme_tokens_override        TEXT,
    typography_preset            TEXT DEFAULT 'inter',
    mode                         TEXT DEFAULT 'dark',
    recent_colours               TEXT,
    pending_waitlist_email       TEXT,
    show_welcome_card            BOOLEAN DEFAULT TRUE
);
INSERT OR IGNORE INTO settings (id) VALUES ('default');
