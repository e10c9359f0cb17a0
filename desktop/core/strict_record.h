// Strict readers for the records a page hands the shell (computer-use
// requests, captured preview elements). A record comes as a JSON object or as
// an array of its field values in declared order. Every field is required
// ("missing field `x`"), a field given twice is refused ("duplicate field
// `x`") and keys the record does not know are ignored. Duplicates are seen on
// the raw text (the project's scanner), since a parsed object keeps only the
// last of them.
//
// Threads: pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::desktop::record {

std::string MissingField(std::string_view key);
std::string DuplicateField(std::string_view key);

// The fields of one object as raw spans in the order of `known`: each known
// key at most once (in the order they come, as a streaming reader sees them),
// then every known key present except the one at index `optional` (N: none
// optional), whose span stays empty when absent.
template <std::size_t N>
base::Result<std::array<std::string_view, N>> KnownFields(const std::vector<base::RawMember>& members,
                                                          const std::array<std::string_view, N>& known,
                                                          std::size_t optional = N) {
  std::array<std::string_view, N> raw{};
  std::array<bool, N> seen{};
  for (const auto& m : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != known[i]) continue;
      if (seen[i]) return base::FailText(DuplicateField(known[i]));
      seen[i] = true;
      raw[i] = m.raw;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && i != optional) return base::FailText(MissingField(known[i]));
  }
  return raw;
}

// One raw JSON span parsed into a value.
[[nodiscard]] base::Result<boost::json::value> ParseRaw(std::string_view raw);

// The elements of a top-level JSON array as raw spans; nullopt when the text
// is not an array. The text must already have been checked as JSON.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text);

// The fields of a record as raw spans in declared order, from an object or
// from an array of exactly N elements. The optional field (index `optional`,
// N for none) may be left out of the object form only. `record` names the
// record in errors ("expected struct <record> with N elements").
base::Result<std::vector<std::string_view>> RecordFieldsDynamic(std::string_view json_text,
                                                                const std::string_view* keys, std::size_t n,
                                                                std::size_t optional, std::string_view record);
template <std::size_t N>
base::Result<std::array<std::string_view, N>> RecordFields(std::string_view json_text,
                                                           const std::array<std::string_view, N>& keys,
                                                           std::string_view record, std::size_t optional = N) {
  ORV_TRY(v, RecordFieldsDynamic(json_text, keys.data(), N, optional, record));
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = v[i];
  return out;
}

// Field values. Integers must be JSON integer literals within the type's
// range: 1.0, 1e3 and numbers too large for the parser's integers (which it
// reads as floating point) are refused. Texts must be strings; null is
// refused except by ReadOptionalString.
[[nodiscard]] base::Result<int32_t> ReadInt32(std::string_view raw);
[[nodiscard]] base::Result<uint32_t> ReadUint32(std::string_view raw);
[[nodiscard]] base::Result<std::string> ReadString(std::string_view raw);
[[nodiscard]] base::Result<std::optional<std::string>> ReadOptionalString(std::string_view raw);
[[nodiscard]] base::Result<std::vector<std::string>> ReadStringList(std::string_view raw);

// "invalid type: <what was given>, expected <expected>".
std::string InvalidType(const boost::json::value& v, std::string_view expected);

// Moves a read value into place, or passes its error on.
template <class T>
base::Result<void> Assign(T& to, base::Result<T> from) {
  if (!from) return base::Fail(std::move(from).error());
  to = std::move(*from);
  return {};
}

}  // namespace orv::desktop::record
