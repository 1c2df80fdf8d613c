#pragma once

#include <string>
#include <string_view>

#include "api/app.h"
#include "util/error.h"

namespace murvale::api {

// Stores one upload in app.writeDir (see util::WriteFile) and returns its file name. A failure
// is also logged, as one line naming the directory, the failed step and the system's reason
// (never the contents), so that an operator sees why uploads fail while the client gets its
// route's usual answer.
Result<std::string> StoreUpload(const App& app, std::string_view contents);

// Logs one warning line, naming `directory` and the reason, when it cannot take uploads
// (missing, not a directory, not writable for this process). Meant for start-up: the server
// serves anyway, and every upload fails until the directory is fixed.
void WarnIfUploadsWillFail(const std::string& directory);

}  // namespace murvale::api
