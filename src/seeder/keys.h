#pragma once

// Loading of the seeding key pair from the text of its two settings. The seeding run parses
// both once before its first write and ends when either fails.

#include <string_view>

#include "seeder/encryption.h"
#include "util/error.h"

namespace murvale::seeder {

// The RSA public key in the first PEM block of `pemText`, which must hold an X.509
// SubjectPublicKeyInfo (the block's label is not examined; a missing final line break is fine).
// Fails when the text has no PEM block, when the block does not parse (with the parser's text),
// and with "Invalid decodedPublicKey" when the key is not RSA.
Result<PKey> GetPubKey(std::string_view pemText);

// The same for a private key: the first PEM block must hold an unencrypted PKCS#8
// PrivateKeyInfo (a PKCS#1 "RSA PRIVATE KEY" body does not parse), and a non-RSA key fails
// with "Invalid decodedPrivateKey".
Result<PKey> GetPrivKey(std::string_view pemText);

}  // namespace murvale::seeder
