/*
 * Keeps the notes of all paths in one JSON object that maps a path to a list of notes or to null.
 * A save checks its input, then under the process-wide lock reads the whole table, replaces one
 * entry and writes everything back; a load reads the table under the same lock and picks one entry
 * out. ReadTable serves both and keeps a missing file apart from an unreadable one.
 */
#include "internal/workspace/annotations.h"

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/json_fields.h"

namespace orv::workspace {

constexpr auto JsonFieldsOf(const Annotation*) {
  return std::tuple{base::JsonField("line", &Annotation::line), base::JsonField("side", &Annotation::side),
                    base::JsonField("text", &Annotation::text)};
}
constexpr std::string_view JsonRecordName(const Annotation*) { return "annotation"; }

namespace {

// Shared by every file and caller in the process.
std::mutex& AnnotationsMutex() {
  static std::mutex mu;
  return mu;
}

using Table = std::map<std::string, std::optional<std::vector<Annotation>>>;

bool ValidNote(const Annotation& a) {
  if (a.side != "old" && a.side != "new") return false;
  if (a.line < 1) return false;
  // Counted in bytes, not characters: "ü" takes two in UTF-8, so 2048 of them fill the limit.
  if (a.text.size() > kMaxAnnotationText) return false;
  return a.text.find('\0') == std::string::npos;
}

// Reads the whole file: nullopt when it does not exist.
base::Result<std::optional<Table>> ReadTable(const std::filesystem::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link does not pass for a missing file.
  // Errors other than "not found" fall through to ReadFile, which reports them.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<Table>();
  }
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  auto parsed = base::ParseJson(*text);
  if (!parsed) return base::Fail(parsed.error());
  Table t;
  if (parsed->is_null()) return std::optional<Table>(std::move(t));
  if (!parsed->is_object()) return base::Fail(base::kJsonType, "annotations file must be an object");
  for (const auto& [k, v] : parsed->as_object()) {
    auto list = AnnotationsFromJson(v);
    if (!list) return base::Fail(list.error().Prefix(std::string(k)));
    // Null and an empty list hold the same notes, but they are kept apart so that saving one path
    // does not change how another is stored.
    if (v.is_null()) {
      t[std::string(k)] = std::nullopt;
    } else {
      t[std::string(k)] = std::move(*list);
    }
  }
  return std::optional<Table>(std::move(t));
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Annotation& a) { base::WriteRecord(w, a); }

base::Result<std::vector<Annotation>> AnnotationsFromJson(const boost::json::value& v) {
  std::vector<Annotation> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(base::kJsonType, "annotations must be a list");
  for (const auto& item : v.as_array()) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    ORV_TRY(a, base::ReadRecord<Annotation>(item));
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<> SaveAnnotations(const std::filesystem::path& file, std::string_view path,
                               const std::vector<Annotation>& notes) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return base::Fail(kBadAnnotation);
  if (notes.size() > kMaxAnnotationsPerPath) return base::Fail(kBadAnnotation);
  for (const auto& a : notes) {
    if (!ValidNote(a)) return base::Fail(kBadAnnotation);
  }

  // Held from the read to the write; otherwise two saves could start from the same table and the
  // later one would drop the other's path.
  std::lock_guard lock(AnnotationsMutex());
  auto read = ReadTable(file);
  if (!read) return base::Fail(base::Error(kAnnotationsUnreadable).Wrap(read.error().message()));
  Table table = read->value_or(Table{});
  // Needs the table, so it comes after the read. With 500 paths stored, a known path can still be
  // replaced, but a new one is refused.
  if (!table.contains(std::string(path)) && table.size() >= kMaxAnnotatedPaths) {
    return base::Fail(kBadAnnotation);
  }
  if (notes.empty()) {
    table[std::string(path)] = std::nullopt;
  } else {
    table[std::string(path)] = notes;
  }

  base::JsonWriter w(base::JsonMode::kHtmlSafe);
  w.BeginObject();
  for (const auto& [k, list] : table) {
    w.Key(k);
    if (!list) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const auto& a : *list) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
  auto compact = w.Take();
  if (!compact) return base::Fail(compact.error());
  auto indented = base::IndentJson(*compact);
  if (!indented) return base::Fail(indented.error());
  return base::Write0600(file, *indented, ".orv-ann-");
}

base::Result<std::vector<Annotation>> LoadAnnotations(const std::filesystem::path& file,
                                                      std::string_view path) {
  std::lock_guard lock(AnnotationsMutex());
  auto read = ReadTable(file);
  if (!read) return base::Fail(read.error());
  if (!*read) return std::vector<Annotation>{};
  auto it = (*read)->find(std::string(path));
  // A path stored as null loads like an absent one.
  if (it == (*read)->end() || !it->second) return std::vector<Annotation>{};
  return *it->second;
}

}  // namespace orv::workspace
