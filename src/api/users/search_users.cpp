#include "api/handlers.h"
#include "api/responses.h"
#include "database/users.h"
#include "http/query.h"

namespace murvale::api::users {

http::Response SearchUsers(App& app, http::Request& request) {
  // A repeated name is refused like a missing one rather than picking one of the values.
  auto names = http::QueryValues(request.rawQuery, "username");
  if (names.size() != 1) return ErrorResponse(404, "Not Found");
  auto conn = app.pool.Shared();
  if (!conn) return ErrorResponse(404, "Not Found");
  auto user = database::GetUserByUsername(**conn, names.front());
  if (!user) return ErrorResponse(404, "Not Found");
  // The hash and the private key never leave the server for anyone but their owner's login.
  user->Password.clear();
  user->AsymmetricPrivateKey.clear();
  return JsonResponse(200, *user);
}

}  // namespace murvale::api::users
