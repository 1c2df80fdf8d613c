/*
 * Arms the connection hooks to fail one chosen statement of an operation, then disarms them.
 */
#include "support/faults.h"

#include "database/pg/pg.h"

namespace murvale::testing {

bool RunFailingStatement(std::int64_t n, const std::function<void()>& operation) {
  auto& hooks = database::Conn::Hooks();
  // With 7 statements sent and n = 2, failAt becomes 9.
  hooks.failAt = static_cast<std::int64_t>(hooks.sent.load()) + n;
  operation();
  // -1 here means the armed failure was used up.
  bool injected = hooks.failAt.load() == -1;
  hooks.failAt = -1;
  return injected;
}

}  // namespace murvale::testing
