// Review notes on lines of the working-tree diff, kept per file path in one
// file of the node home (annotations.json). One process-wide lock serialises
// every save and load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::workspace {

inline const base::Sentinel kBadAnnotation{"workspace: bad annotation"};
// annotations.json exists but cannot be read or decoded; a save refuses to
// overwrite it (other paths' notes would be lost).
inline const base::Sentinel kAnnotationsUnreadable{"workspace: annotations file unreadable"};

inline constexpr std::size_t kMaxAnnotationsPerPath = 500;
inline constexpr std::size_t kMaxAnnotatedPaths = 500;
inline constexpr std::size_t kMaxAnnotationText = 4096;

struct Annotation {
  std::int64_t line = 0;
  std::string side;  // "old" or "new"
  std::string text;
  bool operator==(const Annotation&) const = default;
};
void WriteJson(base::JsonWriter& w, const Annotation& a);
// A list of notes in JSON: null reads as none, a null element as an empty
// note (which a save refuses); anything else not an array or object fails
// with base::kJsonType.
[[nodiscard]] base::Result<std::vector<Annotation>> AnnotationsFromJson(const boost::json::value& v);

// Replaces the notes of one path (an empty list is stored as null and still
// counts toward the 500 paths). Validation runs before anything is read; a
// refusal leaves the file byte-identical.
[[nodiscard]] base::Result<> SaveAnnotations(const std::filesystem::path& file, std::string_view path,
                               const std::vector<Annotation>& notes);

// The notes of one path; none when the file or the path is absent.
[[nodiscard]] base::Result<std::vector<Annotation>> LoadAnnotations(const std::filesystem::path& file,
                                                      std::string_view path);

}  // namespace orv::workspace
