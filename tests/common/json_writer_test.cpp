/*
 * Checks the exact bytes of the JSON writer, compact and indented. Calls chain on one writer,
 * which places commas, colons and line breaks itself, and take hands over the finished text. The
 * layout is also compared with nlohmann's dump, and escaping is checked both through
 * appendJSONString and through the writer's keys and values, so that the two cannot drift apart.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/text.hpp"

namespace quorvel {
namespace {

// One document with every kind of value and container, nested and empty.
std::string writeDocument(JsonWriter w) {
  // The writer comes in by value, so one sequence of calls serves both forms. Empty containers
  // stand before other members, where a missing or doubled comma would show.
  w.beginObject();
  w.key("source").value("rncp_ini");
  w.key("files").beginArray();
  w.beginObject().key("size_bytes").value(int64_t{7}).key("sha256").value("d1").endObject();
  w.beginObject().endObject();
  w.beginArray().endArray();
  // The lowest value has no positive counterpart: 9223372036854775808 is one above the int64_t
  // maximum, so negating it before printing would overflow.
  w.value(std::numeric_limits<int64_t>::min());
  w.null();
  w.endArray();
  w.key("empty").beginObject().endObject();
  w.key("none").beginArray().endArray();
  w.key("hashes").null();
  w.key("metadata").stringMap({{"device_id", "dev-1"}, {"collector_version", "v"}});
  w.endObject();
  return w.take();
}

TEST(JsonWriter, CompactAndIndentedForms) {
  const std::string compact = writeDocument(JsonWriter());
  EXPECT_EQ(compact, R"({"source":"rncp_ini","files":[{"size_bytes":7,"sha256":"d1"},{},[],)"
                     R"(-9223372036854775808,null],"empty":{},"none":[],"hashes":null,)"
                     R"("metadata":{"collector_version":"v","device_id":"dev-1"}})");

  // The comparison below needs ordered_json, since plain json would sort the members and "source"
  // would no longer come first.
  const std::string indented = writeDocument(JsonWriter::indented());
  EXPECT_EQ(indented,
            "{\n"
            "  \"source\": \"rncp_ini\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"size_bytes\": 7,\n"
            "      \"sha256\": \"d1\"\n"
            "    },\n"
            "    {},\n"
            "    [],\n"
            "    -9223372036854775808,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"hashes\": null,\n"
            "  \"metadata\": {\n"
            "    \"collector_version\": \"v\",\n"
            "    \"device_id\": \"dev-1\"\n"
            "  }\n"
            "}");
  // The layout of the files is the common two-space one that JSON tools write.
  EXPECT_EQ(indented, nlohmann::ordered_json::parse(compact).dump(2));

  // Deeper than any file goes, where the indentation outgrows its ready-made blanks.
  JsonWriter deep = JsonWriter::indented();
  JsonWriter deepCompact;
  for (int i = 0; i < 24; ++i) {
    // Each array holds its number and then the next array, so the innermost value, at depth 24, is
    // indented by 48 blanks.
    deep.beginArray().value(int64_t{i});
    deepCompact.beginArray().value(int64_t{i});
  }
  for (int i = 0; i < 24; ++i) {
    deep.endArray();
    deepCompact.endArray();
  }
  EXPECT_EQ(deep.take(), nlohmann::ordered_json::parse(deepCompact.take()).dump(2));

  EXPECT_EQ(JsonWriter().beginObject().endObject().take(), "{}");
  EXPECT_EQ(JsonWriter::indented().beginObject().endObject().take(), "{}");
  EXPECT_EQ(JsonWriter::indented().beginArray().value("a").endArray().take(), "[\n  \"a\"\n]");
}

TEST(JsonWriter, HexValuesAreStringsOfLowerCaseHexInEitherForm) {
  // 0x00 and 0x0f show that leading zeros are kept: four bytes give eight digits. An empty range
  // gives an empty string, not null.
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(JsonWriter().beginArray().hexValue(bytes).hexValue({}).endArray().take(),
            R"(["000fa0ff",""])");
  EXPECT_EQ(JsonWriter::indented().beginObject().key("h").hexValue(bytes).endObject().take(),
            "{\n  \"h\": \"000fa0ff\"\n}");
}

TEST(JsonWriter, OneEscapingRuleForKeysAndValuesInBothForms) {
  struct Case {
    std::string text;
    std::string escaped;  // between the quotes
  } cases[] = {
      {"plain ascii ~", "plain ascii ~"},
      // Each character that needs attention on its own, so that no other one hides it.
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\x1f", "\\u001f"},
      {"\x80", "\xEF\xBF\xBD"},
      {"q\"b\\s", "q\\\"b\\\\s"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\b\f\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f", "\x7f"},
      {"<a>&", "\\u003ca\\u003e\\u0026"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xC3\xA9 \xF0\x9F\x93\xBB \xE2\x80\xAA", "\xC3\xA9 \xF0\x9F\x93\xBB \xE2\x80\xAA"},
      // One U+FFFD per byte that does not begin a valid sequence.
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const std::string padding = "0123456789abcdefghij";
  for (const Case& c : cases) {
    const std::string literal = "\"" + c.escaped + "\"";
    // At every position of a word, and between long plain runs.
    for (size_t at = 0; at <= 9; ++at) {
      const std::string before = padding.substr(0, at);
      std::string out;
      appendJSONString(out, before + c.text + padding);
      EXPECT_EQ(out, "\"" + before + c.escaped + padding + "\"") << at << " " << quoted(c.text);
    }
    // The start "x" shows that the function appends and does not clear its output. Here the text
    // also ends the string, so a cut-off sequence meets the end instead of a digit.
    std::string appended = "x";
    appendJSONString(appended, c.text);
    EXPECT_EQ(appended, "x" + literal) << quoted(c.text);
    EXPECT_EQ(JsonWriter().beginObject().key(c.text).value(c.text).endObject().take(),
              "{" + literal + ":" + literal + "}")
        << quoted(c.text);
    EXPECT_EQ(JsonWriter::indented().beginObject().key(c.text).value(c.text).endObject().take(),
              "{\n  " + literal + ": " + literal + "\n}")
        << quoted(c.text);
  }
}

}  // namespace
}  // namespace quorvel
