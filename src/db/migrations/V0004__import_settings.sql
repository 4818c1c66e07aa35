-- Marker for the start-up step that imports the older settings into app_settings.
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('migration_v0004_pending', 'true');
