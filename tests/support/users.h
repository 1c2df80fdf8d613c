#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/users.h"

namespace murvale::testing {

// Stores a user named `name`; with `imageFile`, it has a profile image stored under that file
// name (the file itself is the caller's to make).
inline models::User StoreUser(database::Conn& conn, const std::string& name,
                              const std::string& imageFile = "") {
  models::User u;
  u.Username = name;
  u.Password = "hash";
  u.AsymmetricPrivateKey = u.AsymmetricPublicKey = u.SymmetricKey = "k";
  if (!imageFile.empty()) {
    u.Attachment.FilePath = imageFile;
    u.Attachment.Mimetype = "image/png";
    u.Attachment.Extension = "png";
  }
  EXPECT_TRUE(database::CreateUser(conn, u));
  return u;
}

}  // namespace murvale::testing
