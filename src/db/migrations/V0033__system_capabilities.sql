CREATE TABLE IF NOT EXISTS system_capabilities (
    id                INTEGER PRIMARY KEY CHECK (id = 1),
    total_ram_gb      REAL NOT NULL,
    available_ram_gb  REAL NOT NULL,
    gpu_vendor        TEXT NOT NULL,
    gpu_vram_gb       REAL NOT NULL DEFAULT 0,
    is_apple_silicon  INTEGER NOT NULL DEFAULT 0,
    cpu_cores         INTEGER NOT NULL,
    os_platform       TEXT NOT NULL,
    probed_at         TEXT NOT NULL DEFAULT (datetime('now'))
);
