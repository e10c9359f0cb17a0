// Helpers for tests only: a private temporary folder removed at the end, and
// the processes a test started, found through /proc.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Process ids below root whose name begins with prefix.
inline std::vector<int> Descendants(int root, std::string_view prefix) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const int pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) children[ppid].push_back(pid);
  }
  std::vector<int> out;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      if (names[c].starts_with(prefix)) out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

}  // namespace orv::base::testing
