/*
 * Creates a database file in a fresh folder, migrates it and keeps its connection in a state
 * object that tests share with commands.
 */
#include "support/migrated_db.h"

#include <stdexcept>

#include "db/connection.h"

namespace quorlen::testing {

MigratedDb::MigratedDb() : dir_(make_temp_dir("quorlen-db")) {
    auto conn = db::open_database(path());
    if (!conn) throw std::runtime_error(conn.error());
    if (auto migrated = db::migrate_database(*conn); !migrated) throw std::runtime_error(migrated.error());
    state_ = std::make_shared<db::DbState>(std::move(*conn));
}

MigratedDb::~MigratedDb() {
    // Gives up this object's share before the files go; `ec` keeps a failed removal from throwing.
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Guarded<db::Connection>::Lock MigratedDb::lock() const {
    auto lock = state_->conn.lock();
    if (!lock) throw std::runtime_error(lock.error());
    return std::move(*lock);
}

}  // namespace quorlen::testing
