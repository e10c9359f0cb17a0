// Listing, reading and replacing project files inside a root folder. Every
// path is treated as hostile: it is cleaned, walked through the confined root
// and refused when it leaves the root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::workspace {

inline const base::Sentinel kTreeLimit{"workspace: tree limit"};
inline const base::Sentinel kSpecialFile{"workspace: special file rejected"};
inline const base::Sentinel kFileTooLarge{"workspace: file too large"};
inline const base::Sentinel kGitPathRejected{"workspace: .git path rejected"};
// A path whose target lies in a folder holding host secrets (~/.ssh, /etc, ...)
// asked for by a caller that is not local.
inline const base::Sentinel kSensitivePath{"workspace: sensitive path rejected"};

inline constexpr std::int64_t kMaxFileBytes = 2097152;  // 2 MiB
inline constexpr std::size_t kMaxTreeEntries = 2000;
inline constexpr int kMaxTreeSlashes = 12;  // 13 segments

// One listed path.
struct Entry {
  std::string path;  // relative to the listed folder, "/"-separated
  bool dir = false;  // always false for a symbolic link
  std::int64_t size = 0;
  std::string mode;  // ModeText
};
void WriteJson(base::JsonWriter& w, const Entry& e);

// The file-mode text: type and special letters in the order d a l T L D p S u
// g c t ? (or "-"), then nine rwx characters. A character device gives "Dc".
std::string ModeText(mode_t mode);

// Says whether an absolute resolved path must be kept from the caller (a host
// secret folder asked for by a remote device). Empty means nothing is kept back.
using PathFilter = std::function<bool(const std::string& resolved)>;

// The tree under folder (pre-order, names in byte order, links never entered).
// Links are listed with dir false and their target's size and mode when the
// target stays inside the root and is not special. More than 2000 entries
// give kTreeLimit. An empty tree is an empty list (null on the wire).
[[nodiscard]] base::Result<std::vector<Entry>> List(std::string_view root, std::string_view folder,
                                      const PathFilter& hide = {});

// The bytes of one regular file (links followed inside the root), at most
// 2 MiB. Paths inside .git are readable.
[[nodiscard]] base::Result<std::string> ReadFile(std::string_view root, std::string_view path,
                                   const PathFilter& hide = {});

// Replaces one file atomically (".orv-write-" temporary in the same folder,
// fsync, rename, fsync the folder). A link at the path is written through to
// its target inside the root. The existing file's permission bits are kept; a
// new file gets 0644. Paths with a .git segment are refused, before and after
// resolving links.
[[nodiscard]] base::Result<> WriteFile(std::string_view root, std::string_view path, std::string_view data,
                         const PathFilter& hide = {});

}  // namespace orv::workspace
