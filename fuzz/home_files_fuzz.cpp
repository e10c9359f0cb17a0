// The loaders of the node home's JSON files: config.json, servers.json and
// an account record. No crash; a configuration that loads writes a file that
// loads to the same configuration.
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/accounts/records.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/servers.h"

using namespace orv;

namespace {

// One private folder for the whole run, removed at exit.
const std::filesystem::path& Home() {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Home(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto file = config::ParseFile(text)) {
    auto written = config::MarshalFile(*file);
    if (written) {
      auto back = config::ParseFile(*written);
      FUZZ_CHECK(back.has_value());
      auto again = config::MarshalFile(*back);
      FUZZ_CHECK(again.has_value() && *again == *written);
    }
  }

  // A plain write: the atomic, synced one would slow the run a hundredfold.
  if (std::ofstream(Home() / "servers.json", std::ios::binary | std::ios::trunc)
          .write(text.data(), static_cast<std::streamsize>(text.size()))) {
    if (auto store = config::LoadServerStore(Home())) {
      base::JsonWriter w;
      config::WriteJson(w, *store);
      FUZZ_CHECK(w.Take().has_value());
    }
  }

  if (auto v = base::ParseJson(text, 64); v && v->is_object()) {
    (void)accounts::ReadPublic(v->as_object());
    (void)accounts::ReadQuotaWindows(v->as_object(), "quota_windows");
    (void)config::ServerProfileFromJson(v->as_object());
  }
  return 0;
}
