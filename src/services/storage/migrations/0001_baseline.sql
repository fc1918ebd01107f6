CREATE TABLE IF NOT EXISTS translation_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_text TEXT NOT NULL,
    translated_text TEXT NOT NULL,
    source_lang TEXT NOT NULL,
    target_lang TEXT NOT NULL,
    provider TEXT,
    model TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS provider_configs (
    provider_name TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    api_key TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    base_url TEXT,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS speech_provider_configs (
    provider_name TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    api_key TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    base_url TEXT,
    voice TEXT NOT NULL DEFAULT '',
    audio_format TEXT NOT NULL DEFAULT 'wav',
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

UPDATE provider_configs
SET enabled = 0, updated_at = CURRENT_TIMESTAMP
WHERE enabled = 1
  AND provider_name <> (
    SELECT provider_name
    FROM provider_configs
    WHERE enabled = 1
    ORDER BY datetime(updated_at) DESC, provider_name ASC
    LIMIT 1
  );

UPDATE speech_provider_configs
SET enabled = 0, updated_at = CURRENT_TIMESTAMP
WHERE enabled = 1
  AND provider_name <> (
    SELECT provider_name
    FROM speech_provider_configs
    WHERE enabled = 1
    ORDER BY datetime(updated_at) DESC, provider_name ASC
    LIMIT 1
  );

CREATE UNIQUE INDEX IF NOT EXISTS idx_provider_configs_single_enabled
ON provider_configs(enabled) WHERE enabled = 1;

CREATE UNIQUE INDEX IF NOT EXISTS idx_speech_provider_configs_single_enabled
ON speech_provider_configs(enabled) WHERE enabled = 1;

CREATE INDEX IF NOT EXISTS idx_translation_history_created_at
ON translation_history(created_at DESC);
