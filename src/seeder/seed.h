#pragma once

#include "app/settings.h"
#include "database/pg/pg.h"
#include "util/error.h"

namespace murvale::seeder {

// The development seeding run: test users, friendships, one conversation and 101 messages, all
// encrypted as the clients encrypt them. Reads SEED_PUBLIC_KEY, SEED_PRIVATE_KEY,
// SEED_USER_PASSWORD and SEED_USER_PRIVATE_KEY from `env`; a missing one ends the run before
// anything is written. Stops at the first failure and returns it; nothing is rolled back.
Status Seed(database::Conn& conn, const app::Environment& env, int bcryptCost);

}  // namespace murvale::seeder
