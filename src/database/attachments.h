#pragma once

// Attachment rows: reading them by id, and sampling the file names they store. The conventions
// every store shares are in store.h.

#include <string>
#include <vector>

#include "database/store.h"

namespace murvale::database {

// The attachment rows among `ids` (each once, in no set order); an empty list reads nothing.
Result<std::vector<models::Attachment>> GetAttachmentsByIds(Conn& conn,
                                                            const std::vector<util::Uuid>& ids);

// Up to `most` stored file names that attachment rows name, for telling whether a directory is
// the one the rows' files are in.
Result<std::vector<std::string>> SampleStoredFileNames(Conn& conn, int most);

}  // namespace murvale::database
