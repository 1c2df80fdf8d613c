#include "api/uploads.h"

#include "app/log.h"
#include "util/files.h"

namespace murvale::api {

Result<std::string> StoreUpload(const App& app, std::string_view contents) {
  auto name = util::WriteFile(app.writeDir, contents);
  if (!name) app::Log("Upload not stored: " + name.error().message);
  return name;
}

void WarnIfUploadsWillFail(const std::string& directory) {
  if (auto usable = util::CheckWritableDirectory(directory); !usable) {
    app::Log("Warning: attachment directory " + directory +
             " cannot take uploads: " + usable.error().message);
  }
}

}  // namespace murvale::api
