#pragma once

// The users' own rows: reading, creating and changing them, and the operators' removal of a
// user with every row that names it. The conventions every store shares are in store.h.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "database/store.h"

namespace murvale::database {

// Exact, case-sensitive match; the user's attachment is loaded.
Result<models::User> GetUserByUsername(Conn& conn, std::string_view username);
// Fails with kUniqueViolation ("Invalid username") when the name is taken (or with the query's
// error).
Status CheckUniqueUsername(Conn& conn, std::string_view username);
// Inserts the user after its nested attachment; sets the default expiry when empty; notes the
// sign-up (RecordSignup). With `byInvitation`, the same transaction first uses up the user's
// name's invitation, and fails with a not-found error when it has none that is still valid.
Status CreateUser(Conn& conn, models::User& user, Mode mode = Mode::kUpsert,
                  bool byInvitation = false);
// Writes the record's non-empty columns (never `username`) to the row named by `id` (and by
// user.ID when set), after linking a new attachment, then reads the row back into `user`.
Status UpdateUser(Conn& conn, std::string_view id, models::User& user);
// UpdateUser, only while the row's stored password hash is `expected`. Fails with
// kLostCondition when it is not (a concurrent change of password got there first).
Status UpdateUserIfPassword(Conn& conn, std::string_view id, std::string_view expected,
                            models::User& user);

// What DeleteUserByUsername removed besides the user's own row.
struct DeletedUser {
  util::Uuid id;
  // Rows removed, by table; every table that can name a user or its image is listed, 0 included.
  std::map<std::string, std::int64_t, std::less<>> rows;
  // The stored file of the profile image whose row went too; "" when there was none, or when
  // the row stays because something else refers to it or another row names the same file.
  std::string imageFile;
};

// Deletes the user with exactly this username in one transaction, together with every row that
// names it: the rows whose foreign key refers to it (sessions, friend rows, conversation index
// entries), the friend rows of other users and the conversation member entries that hold its id
// as plain text, and its profile image's row unless another row still refers to that. Client-
// encrypted references (ids sealed inside friend rows, member entries and message payloads)
// cannot be read here and stay. The user's row is locked first, so that a session or friend row
// written for it meanwhile fails on its foreign key instead of outliving it. The caller removes
// `imageFile` from the attachment directory once the transaction committed (at the return,
// unless the connection was inside the caller's). A not-found error when no user has the name.
Result<DeletedUser> DeleteUserByUsername(Conn& conn, std::string_view username);

}  // namespace murvale::database
