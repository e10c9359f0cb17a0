/*
 * Handles paths first as text, then against the file system. CleanPath is the common base:
 * RelativePath compares the elements of two cleaned paths, and the containment checks read its
 * result. AbsolutePath adds the current folder, and ResolvePath cleans that form before it
 * resolves any link.
 */
#include "internal/base/path.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace orv::base {
namespace {

// The path with every link resolved; every element must exist.
std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace

// The views point into the caller's text and hold only as long as it lives.
std::vector<std::string_view> PathElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}


std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view seg : PathElements(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // A ".." removes a name but never another "..": "../a/../.." loses a, then keeps both and
      // gives "../..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  if (r.empty()) return ".";
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::optional<std::string> RelativePath(std::string_view base_in, std::string_view target_in) {
  std::string b = CleanPath(base_in);
  std::string t = CleanPath(target_in);
  if (b == t) return std::string(".");
  // "." stands for no names at all, so from "." to "a" the result is "a".
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  const bool babs = !b.empty() && b[0] == '/';
  const bool tabs = !t.empty() && t[0] == '/';
  if (babs != tabs) return std::nullopt;
  auto bs = PathElements(b);
  auto ts = PathElements(t);
  std::size_t i = 0;
  while (i < bs.size() && i < ts.size() && bs[i] == ts[i]) ++i;
  // Climbing out of a ".." would need the name of a folder the text does not give, as from "../x"
  // to "y".
  for (std::size_t k = i; k < bs.size(); ++k) {
    if (bs[k] == "..") return std::nullopt;
  }
  std::string r;
  for (std::size_t k = i; k < bs.size(); ++k) {
    if (!r.empty()) r += '/';
    r += "..";
  }
  for (std::size_t k = i; k < ts.size(); ++k) {
    if (!r.empty()) r += '/';
    r += ts[k];
  }
  if (r.empty()) return std::string(".");
  return r;
}

bool PathInside(std::string_view base, std::string_view target) {
  auto r = RelativePath(base, target);
  // "/r" to "/rs" gives "../rs", which is outside; "..x" lacks the slash and stays inside.
  return r && *r != ".." && !r->starts_with("../");
}

bool PathsOverlap(std::string_view a, std::string_view b) {
  return a == b || PathInside(a, b) || PathInside(b, a);
}

std::string PathDir(std::string_view path) {
  // Cuts at the last slash before cleaning, so "/a/b/" gives "/a/b", while PathBase cleans first
  // and gives "b".
  std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return CleanPath(path.substr(0, i));
}

std::string PathBase(std::string_view path) {
  std::string c = CleanPath(path);
  if (c == "/") return "/";
  std::size_t i = c.rfind('/');
  if (i == std::string::npos) return c;
  return c.substr(i + 1);
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return JoinPath(buf, path);
}

std::string ResolvePath(std::string_view path) {
  const std::string abs = CleanPath(AbsolutePath(path));
  // realpath takes a C string and would stop at the NUL, resolving a shorter path.
  if (abs.find('\0') != std::string::npos) return abs;
  if (auto r = RealPath(abs)) return std::move(*r);
  // Walk up to the nearest ancestor that resolves and put the rest back.
  std::string parent = abs;
  std::string rest;
  // With only "/a" present, "/a/x/y" gathers "y", then "x/y", and joins that to the resolved "/a".
  while (parent != "/" && parent != ".") {
    std::string name = PathBase(parent);
    rest = rest.empty() ? std::move(name) : name + "/" + rest;
    parent = PathDir(parent);
    if (auto r = RealPath(parent)) return JoinPath(*r, rest);
  }
  return abs;
}

}  // namespace orv::base
