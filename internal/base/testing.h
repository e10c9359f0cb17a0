// Helpers for tests only: a private temporary folder removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::base::testing {

// A fresh folder, resolved through links (temporary folders sit behind one on
// some systems), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orv-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) std::abort();
    path_ = std::filesystem::canonical(d).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return (std::filesystem::path(path_) / rel).string();
  }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace orv::base::testing
