/*
 * Checks a JSON reader and writer that follow Python's json module. One source document is parsed
 * and written in four layouts, each compared with a fixed text. The loading tests separate two
 * kinds of failure: ReadError for a file that cannot be read or bytes that are not UTF-8,
 * ParseError for text that decodes but is not accepted as JSON. Further tests cover Python's truth
 * values and type names, and the depth limits of reader and writer.
 */
#include "platform/text/pyjson.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/core_fixtures.hpp"

namespace fs = std::filesystem;
using pyjson::json;

namespace {

// One document that exercises every layout rule; the expected texts were
// produced by Python 3.11's json.dumps on the same document.
const char* kSource =
    R"({"name": "caf\u00e9", "emoji": "\ud83d\ude00", "del": "\u007f", )"
    R"("ctl": "a\u0001b\tc\n\"q\"\\\u001f\b\f\r", "slash": "/", )"
    R"("floats": [10.0, 1e16, 0.1, 1e-05, 0.0001, 123456789.123, -0.0, 1.5e300, 2.5e-7, 1e15, )"
    R"(1.7976931348623157e308, 5e-324, 0.30000000000000004], )"
    R"("ints": [0, -5, 18446744073709551615, -9223372036854775808], "empty_list": [], "empty_obj": {}, )"
    R"("nested": {"a": [{"b": null, "c": true, "d": false}, []], "z": {}}, "\u00fckey": "\u2028"})";

// Numbers are rewritten as Python prints floats, not copied from the source: 1e15 becomes
// 1000000000000000.0, but 1e16 becomes 1e+16 and 2.5e-7 becomes 2.5e-07. Empty lists and objects
// stay on one line even when indented.
const char* kIndent2 = R"({
  "name": "caf\u00e9",
  "emoji": "\ud83d\ude00",
  "del": "\u007f",
  "ctl": "a\u0001b\tc\n\"q\"\\\u001f\b\f\r",
  "slash": "/",
  "floats": [
    10.0,
    1e+16,
    0.1,
    1e-05,
    0.0001,
    123456789.123,
    -0.0,
    1.5e+300,
    2.5e-07,
    1000000000000000.0,
    1.7976931348623157e+308,
    5e-324,
    0.30000000000000004
  ],
  "ints": [
    0,
    -5,
    18446744073709551615,
    -9223372036854775808
  ],
  "empty_list": [],
  "empty_obj": {},
  "nested": {
    "a": [
      {
        "b": null,
        "c": true,
        "d": false
      },
      []
    ],
    "z": {}
  },
  "\u00fckey": "\u2028"
})";

const char* kCompact =
    R"({"name":"caf\u00e9","emoji":"\ud83d\ude00","del":"\u007f","ctl":"a\u0001b\tc\n\"q\"\\\u001f\b\f\r",)"
    R"("slash":"/","floats":[10.0,1e+16,0.1,1e-05,0.0001,123456789.123,-0.0,1.5e+300,2.5e-07,)"
    R"(1000000000000000.0,1.7976931348623157e+308,5e-324,0.30000000000000004],)"
    R"("ints":[0,-5,18446744073709551615,-9223372036854775808],"empty_list":[],"empty_obj":{},)"
    R"("nested":{"a":[{"b":null,"c":true,"d":false},[]],"z":{}},"\u00fckey":"\u2028"})";

const char* kDefault =
    R"({"name": "caf\u00e9", "emoji": "\ud83d\ude00", "del": "\u007f", )"
    R"("ctl": "a\u0001b\tc\n\"q\"\\\u001f\b\f\r", "slash": "/", )"
    R"("floats": [10.0, 1e+16, 0.1, 1e-05, 0.0001, 123456789.123, -0.0, 1.5e+300, 2.5e-07, )"
    R"(1000000000000000.0, 1.7976931348623157e+308, 5e-324, 0.30000000000000004], )"
    R"("ints": [0, -5, 18446744073709551615, -9223372036854775808], "empty_list": [], "empty_obj": {}, )"
    R"("nested": {"a": [{"b": null, "c": true, "d": false}, []], "z": {}}, "\u00fckey": "\u2028"})";

// The pieces with non-ASCII characters are ordinary literals, so the compiler turns their escapes
// into real characters; the raw pieces keep the backslash text. Without ASCII escaping, control
// characters below 0x20 are still escaped, but DEL is written as it is.
const char* kNotAscii =
    "{\"name\": \"caf\u00e9\", \"emoji\": \"\U0001f600\", \"del\": \"\x7f\", "
    R"("ctl": "a\u0001b\tc\n\"q\"\\\u001f\b\f\r", "slash": "/", )"
    R"("floats": [10.0, 1e+16, 0.1, 1e-05, 0.0001, 123456789.123, -0.0, 1.5e+300, 2.5e-07, )"
    R"(1000000000000000.0, 1.7976931348623157e+308, 5e-324, 0.30000000000000004], )"
    R"("ints": [0, -5, 18446744073709551615, -9223372036854775808], "empty_list": [], "empty_obj": {}, )"
    R"("nested": {"a": [{"b": null, "c": true, "d": false}, []], "z": {}}, )"
    "\"\u00fckey\": \"\u2028\"}";

TEST(PyJsonDump, LayoutsMatchPythonByteForByte) {
  json doc = pyjson::loads(kSource);
  EXPECT_EQ(pyjson::dumps_indent2(doc), kIndent2);
  EXPECT_EQ(pyjson::dumps_compact(doc), kCompact);
  EXPECT_EQ(pyjson::dumps_default(doc), kDefault);
  // No indentation, Python's default separators and ASCII escaping switched off, so this differs
  // from dumps_default() only in how characters are written.
  EXPECT_EQ(pyjson::dumps(doc, {-1, ", ", ": ", false}), kNotAscii);
}

TEST(PyJsonDump, ScalarsEmptiesAndNonFinite) {
  EXPECT_EQ(pyjson::dumps_indent2(json::object()), "{}");
  EXPECT_EQ(pyjson::dumps_indent2(json::array()), "[]");
  EXPECT_EQ(pyjson::dumps_indent2("x"), "\"x\"");
  EXPECT_EQ(pyjson::dumps_indent2(nullptr), "null");
  // Infinity is not valid JSON, but Python's json.dumps writes these words by default.
  EXPECT_EQ(pyjson::dumps_compact(json::array({1.0 / 0.0, -1.0 / 0.0})), "[Infinity,-Infinity]");
  // Bytes that are not UTF-8 cannot come from Python; they are written as U+FFFD.
  EXPECT_EQ(pyjson::dumps_compact("a\xff"), "\"a\\ufffd\"");
  // Key order is insertion order, not sorted.
  json o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(pyjson::dumps_compact(o), R"({"zeta":1,"alpha":2})");
}

TEST(PyJsonLoad, DecodeErrorsAreReadErrorsAndTheRestParseErrors) {
  EXPECT_THROW(pyjson::loads("{\"a\": \"\xff\"}"), pyjson::ReadError);
  // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow, so this is a
  // decoding failure and not a syntax error.
  EXPECT_THROW(pyjson::loads("\xed\xa0\x80"), pyjson::ReadError);
  // A byte order mark is valid UTF-8, so it passes decoding and is refused as a ParseError. The
  // try block is there to compare the message as well as the type.
  try {
    pyjson::loads("\xef\xbb\xbf{}");
    FAIL() << "a BOM must be refused";
  } catch (const pyjson::ParseError& e) {
    EXPECT_STREQ(e.what(), "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // In order: nothing at all, an unclosed object, a trailing comma, text after the value, single
  // quotes, and an unescaped tab inside a string.
  for (const char* bad : {"", "{", "{\"a\": 1,}", "[1] x", "{'a': 1}", "\"tab\there\""})
    EXPECT_THROW(pyjson::loads(bad), pyjson::ParseError) << bad;
  // Duplicate keys: the last value wins in the first key's place, as in Python.
  EXPECT_EQ(pyjson::dumps_compact(pyjson::loads(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  EXPECT_EQ(pyjson::loads(" \n[1, 2.5, \"\\u00e9\"]\n ")[2], "\u00e9");
}

TEST(PyJsonLoad, FilesReadErrorsComeApartFromParseErrors) {
  const zembra::testkit::TempDir tmp;
  const fs::path& dir = tmp.path();
  auto write = [&](const char* name, const std::string& data) { return tmp.write(name, data); };
  EXPECT_EQ(pyjson::load_file(write("ok.json", "{\"k\": [1]}"))["k"][0], 1);
  // The byte e9 is an accented e in Latin-1, but in UTF-8 it opens a sequence that the quote after
  // it cannot continue.
  EXPECT_THROW(pyjson::load_file(write("latin1.json", "{\"k\": \"caf\xe9\"}")), pyjson::ReadError);
  EXPECT_THROW(pyjson::load_file(write("broken.json", "{\"k\": ")), pyjson::ParseError);
  EXPECT_THROW(pyjson::load_file(dir / "missing.json"), pyjson::ReadError);
  EXPECT_THROW(pyjson::load_file(dir), pyjson::ReadError);  // a folder
}

TEST(PyJsonTruthy, PythonTruthinessAndTypeNames) {
  // Both 0 and 0u appear because nlohmann stores signed and unsigned integers as different types,
  // and Python knows only int. A container counts by its size alone: [0] and {"a": null} are true
  // although what they hold is false.
  struct Case {
    json v;
    bool truthy;
    const char* type;
  } cases[] = {
      {nullptr, false, "NoneType"}, {false, false, "bool"},   {true, true, "bool"},
      {0, false, "int"},            {-1, true, "int"},        {0u, false, "int"},
      {0.0, false, "float"},        {-0.0, false, "float"},   {0.5, true, "float"},
      {"", false, "str"},           {" ", true, "str"},       {json::array(), false, "list"},
      {json::array({0}), true, "list"}, {json::object(), false, "dict"},
      {json::object({{"a", nullptr}}), true, "dict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyjson::py_truthy(c.v), c.truthy) << c.v.dump();
    // Repeats the check on a plain nlohmann::json copy, so py_truthy() has to give the same answer
    // for that type too.
    EXPECT_EQ(pyjson::py_truthy(nlohmann::json(c.v)), c.truthy) << c.v.dump();
    EXPECT_EQ(pyjson::py_type_name(c.v), c.type) << c.v.dump();
  }
}

}  // namespace

namespace {

// Builds arrays nested to the given depth: 3 gives "[[[]]]".
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(PyJsonDepth, DeepNestingIsInvalidJsonAndEverythingReadCanBeWritten) {
  // Brackets inside strings do not count; the deepest accepted value writes back unchanged.
  EXPECT_EQ(pyjson::loads("[\"[[[[\", {\"k\": \"{{{{\"}]").size(), 2u);
  const json deepest = pyjson::loads(nested(pyjson::kMaxDepth));
  // Whatever the reader accepts, the writer must be able to write, so its cap may not be lower
  // than the reader's kMaxDepth.
  EXPECT_EQ(pyjson::dumps_compact(deepest), nested(pyjson::kMaxDepth));
  EXPECT_FALSE(pyjson::dumps_indent2(deepest).empty());
  // One level too many pins the exact limit; 30000 checks that far deeper input also ends in a
  // ParseError.
  for (int depth : {pyjson::kMaxDepth + 1, 30000}) {
    EXPECT_THROW(pyjson::loads(nested(depth)), pyjson::ParseError) << depth;
    EXPECT_THROW(pyjson::loads("{\"a\": " + nested(depth) + "}"), pyjson::ParseError) << depth;
  }
}

TEST(PyJsonDepth, WriterRefusesValuesBuiltDeeperThanItsCap) {
  json v = json::array();
  // Wraps an empty array again and again, which gives kMaxWriteDepth + 6 levels. The value is
  // built in memory, so the reader's limit plays no part and the writer itself has to refuse it,
  // with invalid_argument.
  for (int i = 0; i < pyjson::kMaxWriteDepth + 5; ++i) v = json::array({std::move(v)});
  EXPECT_THROW(pyjson::dumps_indent2(v), std::invalid_argument);
}

}  // namespace
