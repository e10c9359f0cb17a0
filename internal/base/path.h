// Path helpers ("/"-separated): lexical cleaning, joining, relative paths,
// containment and overlap (no file-system access), and the one resolver of a
// path that may not exist yet. Folders that must be confined against links
// are resolved by the workspace's confined-root module; the lexical helpers
// only compare names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

// Repeated "/" collapsed, "." dropped, "name/.." removed, ".." at the start
// of an absolute path dropped; "" becomes ".".
std::string CleanPath(std::string_view path);
// The names between slashes, empty ones left out ("/a//b/" gives a, b).
std::vector<std::string_view> PathElements(std::string_view path);
// CleanPath(a + "/" + b); an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// The relative path from base to target (both cleaned first); nullopt when
// one is absolute and the other not, or when base keeps a ".." that cannot
// be undone.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);
// Whether target is base or lies below it, by name ("..x" is inside; a
// relative path that cannot be formed is not).
bool PathInside(std::string_view base, std::string_view target);
// Whether a and b are equal or one lies inside the other, by name (a
// relative and an absolute path never overlap).
bool PathsOverlap(std::string_view a, std::string_view b);
// The cleaned folder part of a path ("." when none, "/" for the root).
std::string PathDir(std::string_view path);
// The last element of the cleaned path.
std::string PathBase(std::string_view path);
// The path itself when it begins with "/", else its absolute form from the
// current folder (the input unchanged when that cannot be formed).
std::string AbsolutePath(std::string_view path);

// The canonical form of a path that may not exist yet: made absolute
// (AbsolutePath) and cleaned, links resolved in its longest existing
// ancestor, the missing rest appended unchanged. Reads the file system, never
// writes it. A path holding a NUL byte is only made absolute and cleaned.
std::string ResolvePath(std::string_view path);

}  // namespace orv::base
