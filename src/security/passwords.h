#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/hash_queue.h"
#include "util/error.h"

namespace murvale::security {

// bcrypt in its 60-character "$2a$" form at the given cost (4 to 31), with a 16-byte salt from
// the system's secure source. The key is the password's bytes, a NUL byte among them; only the
// first 72 count. A password without a NUL byte hashes as the C implementations hash it, so
// their hashes verify here and ours there. At most as many hashes run at once as there are
// cores (Hashers()), so a flood of logins queues instead of starving the server; a hash in a
// `turn` may be refused there (Error::Kind::kOverloaded) instead of waiting.
Result<std::string> HashPassword(std::string_view password, int cost,
                                 std::optional<HashQueue::Turn> turn = std::nullopt);

// True when the password matches the hash text (any cost); false for a malformed hash.
bool CheckPasswordHash(std::string_view password, std::string_view hash);
// The same in a turn of the hashing queue, which may refuse it (Error::Kind::kOverloaded).
Result<bool> CheckPasswordHash(std::string_view password, std::string_view hash,
                               std::optional<HashQueue::Turn> turn);

// The process's hashing threads, one per core. Their queue is unbounded until the server sets
// its bound (MAX_QUEUED_HASHES); its figures are there for metrics.
HashQueue& Hashers();

// A hash at `cost` of a random password nobody knows. Made once at start-up: a login for a name
// that no user has is checked against it, so that it takes as long as a wrong password and the
// answer's timing does not tell which names exist.
Result<std::string> AbsentUserHash(int cost);

}  // namespace murvale::security
