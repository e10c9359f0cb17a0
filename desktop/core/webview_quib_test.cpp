#include "desktop/core/webview_quib.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orv::desktop {
namespace {

TEST(QuibNavigation, OnlyPreviewAddressesAndFrameDocuments) {
  struct Case {
    std::string uri;
    QuibNavigation want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173/", QuibNavigation::kAllow},
      {"http://localhost/app", QuibNavigation::kAllow},
      {"http://[::1]:8080/", QuibNavigation::kAllow},
      {"https://example.com/docs", QuibNavigation::kAllow},
      {"about:blank", QuibNavigation::kAllow},
      {"about:srcdoc", QuibNavigation::kAllow},
      {"blob:http://127.0.0.1:5173/1b2c", QuibNavigation::kAllow},
      {"http://10.0.0.1/", QuibNavigation::kRefuse},
      {"https://10.0.0.1/", QuibNavigation::kRefuse},
      {"https://167772161/", QuibNavigation::kRefuse},
      {"https://169.254.169.254/latest/meta-data/", QuibNavigation::kRefuse},
      {"https://metadata.google.internal/", QuibNavigation::kRefuse},
      {"http://example.com/", QuibNavigation::kRefuse},
      {"https://user:pw@example.com/", QuibNavigation::kRefuse},
      {"file:///etc/passwd", QuibNavigation::kRefuse},
      {"data:text/html,hi", QuibNavigation::kRefuse},
      {"about:config", QuibNavigation::kRefuse},
      {"javascript:alert(1)", QuibNavigation::kRefuse},
      {"orv-app://localhost/index.html", QuibNavigation::kRefuse},
      {"orv-quib://capture?d=e30", QuibNavigation::kRefuseCapture},
      {"ORV-QUIB://capture", QuibNavigation::kRefuseCapture},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_quib_navigation(c.uri), c.want) << c.uri;
  EXPECT_TRUE(allow_quib_main_response("http://127.0.0.1:1/"));
  for (const char* uri : {"about:blank", "blob:http://127.0.0.1:1/x", "https://10.0.0.1/", "orv-quib://capture"}) {
    EXPECT_FALSE(allow_quib_main_response(uri)) << uri;
  }
}

QuibCapturedElement Captured(std::string label) {
  QuibCapturedElement e;
  e.id = "quib-1";
  e.label = std::move(label);
  e.preview_url = "http://LOCALHOST:3000";
  return e;
}

TEST(QuibCapture, StoredAndReturnedOnlyWhileInspecting) {
  Poisonable<QuibWebviewManager> manager;
  auto json = accept_quib_capture(manager, Captured(" first\n"));
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("label":"first","role":"","preview_url":"http://localhost:3000/")"), std::string::npos)
      << *json;
  EXPECT_NE(json->find(R"("package_name":"@nimb/ui")"), std::string::npos);
  EXPECT_EQ((*manager.lock())->last_captured->label, "first");

  (*manager.lock())->inspecting = false;
  EXPECT_FALSE(accept_quib_capture(manager, Captured("second")));
  EXPECT_EQ((*manager.lock())->last_captured->label, "first");

  (*manager.lock())->open = true;
  mark_quib_window_closed(manager);
  EXPECT_FALSE((*manager.lock())->open);

  Poisonable<QuibWebviewManager> poisoned;
  poisoned.poison_for_test();
  EXPECT_FALSE(accept_quib_capture(poisoned, Captured("third")));
  mark_quib_window_closed(poisoned);  // nothing to do, no failure
}

TEST(QuibStatus, EveryKeyWithNulls) {
  QuibWebviewManager m;
  EXPECT_EQ(m.status().ToJson(),
            R"({"open":false,"window_label":"orv-quib-preview","current_url":null,"inspecting":true,"last_captured":null})");
  m.open = true;
  m.current_url = "http://127.0.0.1:1/";
  m.last_captured = Captured("x");
  const std::string j = m.status().ToJson();
  EXPECT_TRUE(j.starts_with(R"({"open":true,"window_label":"orv-quib-preview","current_url":"http://127.0.0.1:1/",)"
                            R"("inspecting":true,"last_captured":{"id":"quib-1",)"))
      << j;
}

}  // namespace
}  // namespace orv::desktop
