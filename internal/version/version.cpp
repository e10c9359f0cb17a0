/*
 * Fills the version record from three macros that the build may define, with fallbacks for those
 * it does not, and writes the record as a JSON object.
 */
#include "internal/version/version.h"

#ifndef ORV_VERSION
#define ORV_VERSION "0.1.0"
#endif
#ifndef ORV_COMMIT
#define ORV_COMMIT ""
#endif
#ifndef ORV_BUILD_DATE
#define ORV_BUILD_DATE ""
#endif

namespace orv::version {

Info Get() { return Info{ORV_VERSION, ORV_COMMIT, ORV_BUILD_DATE}; }

void WriteJson(base::JsonWriter& w, const Info& info) {
  w.BeginObject();
  w.Field("version", info.Version);
  if (!info.Commit.empty()) w.Field("commit", info.Commit);
  if (!info.BuildDate.empty()) w.Field("build_date", info.BuildDate);
  w.EndObject();
}

}  // namespace orv::version
