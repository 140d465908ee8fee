// Applies backend/migrations/*.sql in file-name order, each exactly once (recorded in a table).
#pragma once
#include <string>
#include <vector>

#include "pg.hpp"

namespace halvane {

// Returns the names of the migrations applied by this call.
std::vector<std::string> apply_migrations(pg::Connection& c, const std::string& dir);

}  // namespace halvane
