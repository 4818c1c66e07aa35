#pragma once
// DbState: the one connection to quorlen.db behind a poisonable lock, shared by every command.
#include "core/guarded.h"
#include "db/sqlite.h"

namespace quorlen::db {

struct DbState {
    explicit DbState(Connection connection) : conn(std::move(connection)) {}
    Guarded<Connection> conn;
};

}  // namespace quorlen::db
