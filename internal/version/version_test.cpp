/*
 * Compares the record's exact JSON text, so that both the order of the fields and the dropping of
 * empty ones are fixed.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace orv::version {
namespace {

std::string Json(const Info& info) {
  base::JsonWriter w;
  WriteJson(w, info);
  return *w.Take();
}

TEST(Info, JsonKeepsFieldOrderAndDropsEmpty) {
  EXPECT_EQ(Json({"0.1.0", "", ""}), R"({"version":"0.1.0"})");
  EXPECT_EQ(Json({"1.2.3", "abc123", "2026-12-17T03:00:00Z"}),
            R"({"version":"1.2.3","commit":"abc123","build_date":"2026-12-17T03:00:00Z"})");
  EXPECT_EQ(Json({"1", "", "d"}), R"({"version":"1","build_date":"d"})");
  // Only checked for not being empty, since the build may define ORV_VERSION itself.
  EXPECT_FALSE(Get().Version.empty());
}

}  // namespace
}  // namespace orv::version
