/*
 * Table-driven tests for the JSON binders that turn a request body into IndexRequest,
 * BulkIndexRequest, ReindexRequest or a bare document object. Each case either compares the bound
 * fields, with documents rendered through search::json::toString, or compares the exact error
 * text. The error cases fix a precedence. A syntax error, which names the offending character,
 * wins first. Next comes the first field of the wrong kind in body order, and after that the
 * required/min/max rule failures, one per line. Further tests check that document numbers are
 * correctly rounded doubles and that nesting past 1000 levels is refused.
 */
#include "internal/http/json_binding.h"

#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

namespace {

using search::http::bindBulkIndexRequest;
using search::http::bindDocument;
using search::http::bindIndexRequest;
using search::http::bindReindexRequest;

// Uses the production writer, so expectations are in its canonical form: keys sorted, no
// whitespace, numbers printed as doubles.
std::string text(const boost::json::object& obj) { return search::json::toString(obj); }

// ("IndexRequest", "ID", "required") gives "Key: 'IndexRequest.ID' Error:Field validation for 'ID'
// failed on the 'required' tag", the exact text a failed rule produces.
std::string ruleLine(std::string_view record, std::string_view field, std::string_view tag) {
  return "Key: '" + std::string(record) + "." + std::string(field) +
         "' Error:Field validation for '" + std::string(field) + "' failed on the '" +
         std::string(tag) + "' tag";
}

// depth 2 gives "[[]]": depth empty arrays, each inside the next.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `count` entries, each an empty object.
std::string bulkOf(std::size_t count) {
  // The comma goes before every entry except the first, so count 2 gives {"documents":[{},{}]}.
  std::string body = R"({"documents":[)";
  for (std::size_t i = 0; i < count; ++i) body += i ? ",{}" : "{}";
  return body + "]}";
}

TEST(JsonBinding, IndexRequestBinds) {
  // Document expectations are writer output, so 1.0 prints as 1 and 1e2 as 100. 9007199254740993,
  // which lies above 2^53, rounds to the double 9007199254740992, and the keys come out sorted.
  struct Case {
    std::string body;
    const char* index;
    const char* id;
    const char* document;  // as the JSON writer writes it
  } cases[] = {
      {R"({"index":"a","id":"b","document":{}})", "a", "b", "{}"},
      {" \n\t{ \"index\" : \"a\" , \"id\":\"b\",\"document\":{} } \r\n", "a", "b", "{}"},
      // Only the first value is read.
      {R"({"index":"a","id":"b","document":{}} trailing garbage)", "a", "b", "{}"},
      {R"({"index":"a","id":"b","document":{}}{"index":"x")", "a", "b", "{}"},
      // Keys match regardless of case; in body order the later one wins.
      {R"({"INDEX":"a","Id":"b","Document":{"k":"v"}})", "a", "b", R"({"k":"v"})"},
      {R"({"Index":"a","index":"b","id":"c","document":{}})", "b", "c", "{}"},
      {R"({"index":"b","Index":"a","id":"c","document":{}})", "a", "c", "{}"},
      {R"({"index":"a","index":"b","id":"c","document":{}})", "b", "c", "{}"},
      {R"({"index":"a","id":"b","document":{"x":1},"document":{"y":2}})", "a", "b", R"({"y":2})"},
      // Unknown keys are ignored whatever they hold.
      {R"({"index":"a","id":"b","document":{},"extra":[1,{"y":null}],"IDX":5})", "a", "b", "{}"},
      // Inside the document every number is a double.
      {R"({"index":"a","id":"b","document":{"n":9007199254740993,"f":1.0,"m":{"a":[1,2.5,-0,1e2]}}})",
       "a", "b", R"({"f":1,"m":{"a":[1,2.5,-0,100]},"n":9007199254740992})"},
      // Not UTF-8: kept as bytes, replaced by the writer on the way out.
      {"{\"index\":\"\xff\",\"id\":\"b\",\"document\":{\"k\xfe\":\"v\"}}", "\xff", "b",
       R"({"k\ufffd":"v"})"},
      // Unpaired UTF-16 surrogates read as U+FFFD; a real pair is kept.
      {R"({"index":"\ud800","id":"\udc00x\ud800\u0041","document":{"s":"\ud83d\ude00"}})",
       "\xef\xbf\xbd", "\xef\xbf\xbdx\xef\xbf\xbd" "A", "{\"s\":\"\xf0\x9f\x98\x80\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = bindIndexRequest(c.body);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // on a failed bind.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Index, c.index);
    EXPECT_EQ(got->ID, c.id);
    ASSERT_TRUE(got->Document.has_value());
    // The document is compared as text, which checks key order and number formatting along with
    // the content.
    EXPECT_EQ(text(*got->Document), c.document);
  }
}

TEST(JsonBinding, IndexRequestErrors) {
  // When every field fails, all failures are reported, one per line in declaration order Index,
  // ID, Document, with no trailing newline.
  const std::string missingAll = ruleLine("IndexRequest", "Index", "required") + "\n" +
                                 ruleLine("IndexRequest", "ID", "required") + "\n" +
                                 ruleLine("IndexRequest", "Document", "required");
  // An empty or whitespace-only body gives "EOF", and a body cut off inside a value gives
  // "unexpected EOF". In "01" the number ends at the 0, so the 1 is reported as a character after
  // the pair. 1e400 overflows a double and is an error, whereas an underflowing 1e-400 binds as
  // zero.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      // Empty and truncated bodies.
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {R"({"index":)", "unexpected EOF"},
      {R"({"index":"a")", "unexpected EOF"},
      {R"({"index":"a)", "unexpected EOF"},
      {R"({"document":{"n":-)", "unexpected EOF"},
      {R"({"document":{"n":1.)", "unexpected EOF"},
      {R"({"document":{"n":1e+)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      // Syntax: the offending character and what was expected there.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", R"(invalid character '\xef' looking for beginning of value)"},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
      {R"({"index" "a"})", R"(invalid character '"' after object key)"},
      {R"({"index":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({'index':"a"})", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"index":"a" "id":"b"})", R"(invalid character '"' after object key:value pair)"},
      {R"({"document":{"a":[1 2]}})", "invalid character '2' after array element"},
      {R"({"document":{"a":[1,]}})", "invalid character ']' looking for beginning of value"},
      {R"({"index":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"index":nul1})", "invalid character '1' in literal null (expecting 'l')"},
      {"{\"index\":\"a\nb\"}", R"(invalid character '\n' in string literal)"},
      {R"({"index":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"index":"\u00zz"})", R"(invalid character 'z' in \u hexadecimal character escape)"},
      {R"({"index":"\ud800\u12x4"})", R"(invalid character 'x' in \u hexadecimal character escape)"},
      {R"({"document":{"n":-x}})", "invalid character 'x' in numeric literal"},
      {R"({"document":{"n":1.}})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"document":{"n":1e+}})", "invalid character '}' in exponent of numeric literal"},
      {R"({"document":{"n":01}})", "invalid character '1' after object key:value pair"},
      {R"({"document":{"n":1e400}})", "json: number out of range"},
      // A syntax error wins over a wrong kind that comes before it.
      {R"({"index":1,)", "unexpected EOF"},
      {R"({"index":1,x})", "invalid character 'x' looking for beginning of object key string"},
      // Wrong kinds: the first in body order; no rules are applied after one.
      {R"({"index":1})", "json: cannot unmarshal number into field IndexRequest.index of type string"},
      {R"({"INDEX":{}})", "json: cannot unmarshal object into field IndexRequest.index of type string"},
      {R"({"id":true})", "json: cannot unmarshal bool into field IndexRequest.id of type string"},
      {R"({"id":1,"index":2})", "json: cannot unmarshal number into field IndexRequest.id of type string"},
      {R"({"document":[]})", "json: cannot unmarshal array into field IndexRequest.document of type object"},
      {R"({"document":"x"})", "json: cannot unmarshal string into field IndexRequest.document of type object"},
      {"[]", "json: cannot unmarshal array into value of type IndexRequest"},
      {R"("s")", "json: cannot unmarshal string into value of type IndexRequest"},
      {"1.5", "json: cannot unmarshal number into value of type IndexRequest"},
      {"false", "json: cannot unmarshal bool into value of type IndexRequest"},
      // Rules, field by field in declaration order.
      {R"({"index":"a","id":"b"})", ruleLine("IndexRequest", "Document", "required")},
      {R"({"index":"a","id":"b","document":null})", ruleLine("IndexRequest", "Document", "required")},
      {R"({"index":"a","id":"b","document":{},"document":null})",
       ruleLine("IndexRequest", "Document", "required")},
      {R"({"index":"","id":"b","document":{}})", ruleLine("IndexRequest", "Index", "required")},
      {R"({"index":"a","id":"b","document":{},"Index":null})",
       ruleLine("IndexRequest", "Index", "required")},
      {"{}", missingAll},
      {"null", missingAll},
      {R"({"index":null,"id":null,"document":null})", missingAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = bindIndexRequest(c.body);
    // The binder must fail; ASSERT stops the case before error() is read on a success.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
  }
}

// Keys match regardless of case here too ("Documents", "ID"), and null or {} entries bind as empty
// IndexRequests rather than failing.
TEST(JsonBinding, BulkIndexRequest) {
  auto got = bindBulkIndexRequest(
      R"({"Documents":[{"index":"i","id":"1","document":{"n":2}},{"ID":"2"},null,{}]})");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->Documents.has_value());
  const auto& docs = *got->Documents;
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].Index, "i");
  EXPECT_EQ(docs[0].ID, "1");
  ASSERT_TRUE(docs[0].Document.has_value());
  // Even an integer written as 2 inside a nested document is bound as a double.
  EXPECT_TRUE(docs[0].Document->at("n").is_double());
  // The entries' own rules are not applied.
  EXPECT_EQ(docs[1].ID, "2");
  EXPECT_FALSE(docs[1].Document.has_value());
  // The null entry leaves Index at its empty default.
  EXPECT_EQ(docs[2].Index, "");
  EXPECT_FALSE(docs[3].Document.has_value());
}

TEST(JsonBinding, BulkIndexRequestCountsAndErrors) {
  const std::string required = ruleLine("BulkIndexRequest", "Documents", "required");
  // The bounds are inclusive: 1 and 100 entries bind, 0 fails the min rule and 101 the max rule.
  // Errors inside entries are named BulkIndexRequest.documents.<field>, with the field in lower
  // case whatever the body used ("ID" is reported as id).
  struct Case {
    std::string body;
    std::string error;  // empty: binds
  } cases[] = {
      {R"({"documents":[{}]})", ""},
      {bulkOf(100), ""},
      {bulkOf(101), ruleLine("BulkIndexRequest", "Documents", "max")},
      {R"({"documents":[]})", ruleLine("BulkIndexRequest", "Documents", "min")},
      {"{}", required},
      {R"({"documents":null})", required},
      {R"({"documents":[{}],"documents":null})", required},
      {R"({"documents":"x"})",
       "json: cannot unmarshal string into field BulkIndexRequest.documents of type array"},
      {R"({"documents":{}})",
       "json: cannot unmarshal object into field BulkIndexRequest.documents of type array"},
      {R"({"documents":[{},"x"]})",
       "json: cannot unmarshal string into field BulkIndexRequest.documents of type IndexRequest"},
      {R"({"documents":[{"index":1}]})",
       "json: cannot unmarshal number into field BulkIndexRequest.documents.index of type string"},
      {R"({"documents":[{"ID":[]}]})",
       "json: cannot unmarshal array into field BulkIndexRequest.documents.id of type string"},
      {R"({"documents":[{"document":true}]})",
       "json: cannot unmarshal bool into field BulkIndexRequest.documents.document of type object"},
      {"[{}]", "json: cannot unmarshal array into value of type BulkIndexRequest"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters, because the bulkOf bodies run to hundreds of characters.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto got = bindBulkIndexRequest(c.body);
    // An empty expected error means the case must bind.
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(JsonBinding, ReindexRequest) {
  struct Case {
    const char* body;
    // Also, a later "Index" overrides an earlier "index", and an empty string fails the required
    // rule just as a missing key does.
    const char* index;  // nullptr: fails with `error`
    std::string error;
  } cases[] = {
      {R"({"index":"x"})", "x", ""},
      {R"({"INDEX":"x"})", "x", ""},
      {R"({"index":"a","Index":"b"})", "b", ""},
      {R"({"other":1,"index":"x"})", "x", ""},
      {"{}", nullptr, ruleLine("ReindexRequest", "Index", "required")},
      {R"({"index":""})", nullptr, ruleLine("ReindexRequest", "Index", "required")},
      {R"({"index":5})", nullptr,
       "json: cannot unmarshal number into field ReindexRequest.index of type string"},
      {"[]", nullptr, "json: cannot unmarshal array into value of type ReindexRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = bindReindexRequest(c.body);
    if (c.index) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->Index, c.index);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A top-level null binds as an empty object, text after the first value is ignored, and a repeated
// key keeps its last value.
TEST(JsonBinding, Document) {
  struct Case {
    std::string body;
    std::string want;  // the written document, or the error
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":{"c":[true,null,"s"]}})", R"({"a":1,"b":{"c":[true,null,"s"]}})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"null", "{}", true},
      {"  null  x", "{}", true},
      {"{}", "{}", true},
      {"[1]", "json: cannot unmarshal array into value of type object", false},
      {"5", "json: cannot unmarshal number into value of type object", false},
      {R"("s")", "json: cannot unmarshal string into value of type object", false},
      {"", "EOF", false},
      {"{", "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = bindDocument(c.body);
    ASSERT_EQ(got.ok(), c.ok);
    // A success compares the written document, and a failure compares the error message.
    EXPECT_EQ(c.ok ? text(got.value()) : got.error().message, c.want);
  }
}

// Numbers are converted from their text and correctly rounded, also where a
// fast approximate conversion would be off in the last bit.
TEST(JsonBinding, DocumentNumbersAreCorrectlyRoundedDoubles) {
  // The cases include integers just outside the signed and unsigned 64-bit ranges, long mantissas,
  // the largest double and the smallest subnormal, and all must still come back as doubles.
  const char* numbers[] = {
      "9007199254740993",
      "-9223372036854775809",
      "18446744073709551617",
      "1194974040117796193012816076791261637400",
      "9.1654119015246493e+182",
      "9.5998012756364437e-283",
      "13240686848.1372899666868390665e128",
      "0.1",
      "1.7976931348623157e308",
      "4.9e-324",
      "-0",
  };
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    auto got = bindDocument(std::string(R"({"v":)") + n + "}");
    ASSERT_TRUE(got.ok()) << got.error().message;
    const auto& v = got->at("v");
    ASSERT_TRUE(v.is_double());
    double want = 0;
    // std::from_chars gives the reference value; the standard requires it to round to nearest, so
    // any mismatch means the binder's conversion is off.
    std::from_chars(n, n + std::char_traits<char>::length(n), want);
    EXPECT_EQ(v.get_double(), want);
    // EXPECT_EQ treats -0 and 0 as equal, so the sign bit is compared on its own.
    EXPECT_EQ(std::signbit(v.get_double()), std::signbit(want));
  }
  // Too small for a double: zero, as close as a double gets.
  auto tiny = bindDocument(R"({"v":1e-400,"w":-1e-400})");
  ASSERT_TRUE(tiny.ok()) << tiny.error().message;
  // Both values underflow to zero, and the sign survives, so the negative one prints as -0.
  EXPECT_EQ(text(tiny.value()), R"({"v":0,"w":-0})");
}

// The enclosing object counts as one level: 999 arrays give 1000 levels and bind, while 1000
// arrays give 1001 and fail.
TEST(JsonBinding, NestingDepthIsCapped) {
  // 999 arrays inside the document object: 1000 levels in all.
  auto deepest = bindDocument(R"({"a":)" + nested(999) + "}");
  ASSERT_TRUE(deepest.ok()) << deepest.error().message;
  std::string written = text(deepest.value());
  EXPECT_EQ(written, R"({"a":)" + nested(999) + "}");

  auto tooDeep = bindDocument(R"({"a":)" + nested(1000) + "}");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message, "exceeded max depth");

  // These bodies are unclosed, yet they fail on depth rather than EOF, so the limit is hit while
  // descending. All four binders are checked, including a deep value under an object key.
  const std::string hugeOpen(100000, '[');
  for (const auto& body : {hugeOpen, R"({"document":)" + hugeOpen, nested(100000)}) {
    EXPECT_EQ(bindDocument(body).error().message, "exceeded max depth");
    EXPECT_EQ(bindIndexRequest(body).error().message, "exceeded max depth");
    EXPECT_EQ(bindBulkIndexRequest(body).error().message, "exceeded max depth");
    EXPECT_EQ(bindReindexRequest(body).error().message, "exceeded max depth");
  }
}

}  // namespace
