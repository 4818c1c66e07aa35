#pragma once
// DbState: the one connection to quorlen.db behind a poisonable lock, shared by every command.
#include "core/guarded.h"
#include "db/sqlite.h"

namespace quorlen::db {

struct DbState {
    explicit DbState(Connection connection) : conn(std::move(connection)) {}
    Guarded<Connection> conn;
};

// The database state a command's call reaches ("state", the name the dispatcher's errors use).
template <class Invocation>
DbState& db_of(Invocation& inv) {
    return inv.template state<DbState>("state");
}

}  // namespace quorlen::db
