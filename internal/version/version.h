// The version record of this build: version, commit and build date, fixed
// when the program is built.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace orv::version {

struct Info {
  std::string Version;    // "version"
  std::string Commit;     // "commit", left out when empty
  std::string BuildDate;  // "build_date", left out when empty
};

// The record of the running build.
Info Get();

void WriteJson(base::JsonWriter& w, const Info& info);

}  // namespace orv::version
