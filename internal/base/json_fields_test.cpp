// Field tables: the writer and the reader walk the same table, so a record
// written and read back is the record, and the exact bytes follow the table.

#include "internal/base/json_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orv::base {
namespace {

struct Item {
  std::string Name;
  int64_t Count = 0;
};
constexpr auto JsonFieldsOf(const Item*) {
  return std::tuple{JsonField("name", &Item::Name), JsonField("count", &Item::Count, Omit::kEmpty)};
}
constexpr std::string_view JsonRecordName(const Item*) { return "item"; }

struct Rec {
  std::string ID;
  std::string Key;  // bytes
  SysTime At{};
  bool On = false;
  std::vector<std::string> Tags;
  std::string Note;
  std::vector<Item> Items;
};
constexpr auto JsonFieldsOf(const Rec*) {
  return std::tuple{
      JsonField("id", &Rec::ID),
      JsonFieldAs<Base64StdText>("key", &Rec::Key),
      JsonFieldAs<RFC3339LocalNanoText>("at", &Rec::At, Omit::kEmpty),
      JsonField("on", &Rec::On),
      JsonField("tags", &Rec::Tags),
      JsonField("note", &Rec::Note, Omit::kNullWhenEmpty),
      JsonField("items", &Rec::Items, Omit::kEmpty),
  };
}
constexpr std::string_view JsonRecordName(const Rec*) { return "rec"; }

std::string Write(const Rec& r) {
  JsonWriter w(JsonMode::kPlain);
  WriteRecord(w, r);
  return w.Take().value();
}

Result<Rec> Read(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error());
  return ReadRecord<Rec>(*v);
}

TEST(JsonFields, WritesInTableOrderAndReadsBack) {
  Rec r;
  r.ID = "a";
  r.Key = std::string("\x00\xff\x10", 3);
  r.At = SysTime{} + std::chrono::seconds(86400) + std::chrono::nanoseconds(5);
  r.On = true;
  r.Tags = {"x", "y"};
  r.Items = {{"i", 0}, {"j", 2}};
  const std::string text = Write(r);
  const std::string at = FormatRFC3339LocalNano(r.At);
  EXPECT_EQ(text, R"({"id":"a","key":"AP8Q","at":")" + at +
                      R"(","on":true,"tags":["x","y"],"note":null,"items":[{"name":"i"},{"name":"j","count":2}]})");
  auto back = Read(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(back->Key, r.Key);
  EXPECT_EQ(back->At, r.At);
  EXPECT_TRUE(back->On);
  EXPECT_EQ(back->Tags, r.Tags);
  ASSERT_EQ(back->Items.size(), 2u);
  EXPECT_EQ(back->Items[1].Count, 2);

  // Empty members: a time at the epoch and an empty list are left out, the
  // kNever ones are written as empty values.
  EXPECT_EQ(Write(Rec{}), R"({"id":"","key":"","on":false,"tags":[],"note":null})");
}

TEST(JsonFields, ReadRefusesWrongFormsNamingTheKey) {
  struct Case {
    const char* text;
    const char* key;  // named in the error; empty: the read succeeds
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"id":null,"key":null,"at":null,"tags":null,"items":null,"extra":1})", ""},
      {R"({"id":5})", "id"},
      {R"({"key":"AP8Q="})", "key"},  // padding where none belongs
      {R"({"key":"AP-Q"})", "key"},   // the URL-safe alphabet
      {R"({"key":7})", "key"},
      {R"({"at":"yesterday"})", "at"},
      {R"({"tags":"x"})", "tags"},
      {R"({"items":{}})", "items"},
      {R"({"items":[1]})", "item must be an object"},
      {R"({"items":[{"count":1.5}]})", "count"},
      {R"([])", "rec must be an object"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.text);
    if (*c.key == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.key), std::string::npos) << c.text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace orv::base
