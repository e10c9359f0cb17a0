// Lexical path helpers ("/"-separated, no file-system access): cleaning,
// joining, relative paths and containment. Folders that must be confined
// against links are resolved by the workspace's confined-root module; these
// only compare names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::base {

// Repeated "/" collapsed, "." dropped, "name/.." removed, ".." at the start
// of an absolute path dropped; "" becomes ".".
std::string CleanPath(std::string_view path);
// CleanPath(a + "/" + b); an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// The relative path from base to target (both cleaned first); nullopt when
// one is absolute and the other not, or when base keeps a ".." that cannot
// be undone.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);
// Whether target is base or lies below it, by name ("..x" is inside; a
// relative path that cannot be formed is not).
bool PathInside(std::string_view base, std::string_view target);
// The cleaned folder part of a path ("." when none, "/" for the root).
std::string PathDir(std::string_view path);
// The last element of the cleaned path.
std::string PathBase(std::string_view path);
// The path itself when it begins with "/", else its absolute form from the
// current folder (the input unchanged when that cannot be formed).
std::string AbsolutePath(std::string_view path);

}  // namespace orv::base
