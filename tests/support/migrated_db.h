#pragma once
// A freshly migrated quorlen.db in its own temporary folder, for tests of every area.
// Tests that use it link quorlen_db (quorlen_test(... LIBS quorlen_db ...)).
#include <filesystem>
#include <memory>

#include "db/db_state.h"
#include "db/sqlite.h"
#include "support/temp_home.h"

namespace quorlen::testing {

class MigratedDb {
public:
    // Opens a new file with the program's connection settings and applies every migration
    // (foreign keys on afterwards, as at run time). Throws when any step fails.
    MigratedDb();
    ~MigratedDb();
    MigratedDb(const MigratedDb&) = delete;
    MigratedDb& operator=(const MigratedDb&) = delete;

    // The shared handle commands receive (register it with ManagedStates::manage).
    const std::shared_ptr<db::DbState>& shared_state() const { return state_; }
    db::DbState& state() const { return *state_; }
    // Takes the lock (throws when it is poisoned) and gives the connection.
    Guarded<db::Connection>::Lock lock() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path() const { return dir_ / "quorlen.db"; }

private:
    std::filesystem::path dir_;
    std::shared_ptr<db::DbState> state_;
};

// A fixture with its own temporary home and a migrated database.
class MigratedDbTest : public TempHomeTest {
protected:
    MigratedDb db_;
};

}  // namespace quorlen::testing
