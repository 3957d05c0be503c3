/*
 * Tests isCanonicalPage, which accepts a search-response JSON text only when it is byte for byte
 * what toJson would write, and CanonicalPageMemo, a size-bounded cache of that answer keyed by
 * string. Decoded and rewritten pages must be accepted, while single edits the writer would not
 * make must be refused. A sweep puts every byte at every position of an id, and further cases
 * check that the memo never answers differently from a fresh scan and keeps within its byte
 * budget.
 */
#include "internal/models/canonical_page.h"
#include "internal/models/canonical_page_memo.h"
#include "internal/models/search.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using search::models::isCanonicalPage;

// Packs escapes, negative, exponent and large numbers, control and non-ASCII characters, nested
// values and a second hit with an empty index and a null source into one page.
const std::string kPage =
    R"({"results":[{"index":"velmora_messages","id":"m1","score":2.5,"source":{"_highlights":{"content":["\u003cem\u003ehi\u003c/em\u003e"]},"a":[1,-0.5,1e+21,true,null,{}],"n":9007199254740992,"t":"caf\u00e9 \n\t\u0001 ✓"}},)"
    R"({"index":"","id":"m2","score":0,"source":null}],"total":45,"page":3,"per_page":20,"total_pages":3})";

TEST(CanonicalPage, WriterOutputIsCanonical) {
  auto page = search::models::decodeSearchResponse(kPage);
  ASSERT_TRUE(page.has_value());
  std::string written = search::models::toJson(*page);
  EXPECT_TRUE(isCanonicalPage(written)) << written;
  EXPECT_TRUE(isCanonicalPage(R"({"results":[],"total":0,"page":1,"per_page":20,"total_pages":0})"));
}

TEST(CanonicalPage, AnythingTheWriterWouldWriteDifferentlyIsNot) {
  auto page = search::models::decodeSearchResponse(kPage);
  ASSERT_TRUE(page.has_value());
  const std::string canonical = search::models::toJson(*page);
  ASSERT_TRUE(isCanonicalPage(canonical));
  auto variant = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // std::string::replace returns a reference, so the lambda returns a copy with only the first
    // occurrence changed.
    return s.replace(at, from.size(), to);
  };
  // Each case differs from the canonical text in one spelling: number form, escape case,
  // whitespace, key order, an extra key or trailing byte, raw invalid UTF-8 or U+2028, or
  // truncation.
  const std::string cases[] = {
      variant("\"score\":2.5", "\"score\":2.50"),
      variant("\"score\":0", "\"score\":0.0"),
      variant("\"total\":45", "\"total\":45.0"),
      variant("\"total\":45", "\"total\":4.5e1"),
      variant("\"page\":3", "\"page\":03"),
      variant("\"n\":9007199254740992", "\"n\":9007199254740993"),
      variant("1e+21", "1e21"),
      variant("\\u003cem", "\\u003Cem"),
      variant("\\u003cem", "<em"),
      variant("\"a\":[", "\"z\":["),  // keys out of order
      variant("{\"results\"", "{ \"results\""),
      variant("\"index\":\"\"", "\"index\":null"),
      variant("\"source\":null", "\"source\":[]"),
      variant("\"t\":\"caf", "\"t\":\"\\ufffdcaf"),
      variant("\"t\":\"caf", "\"t\":\"\\/caf"),
      variant("\"t\":\"caf", "\"t\":\"\xff" "caf"),
      variant("\"t\":\"caf", "\"t\":\"\xe2\x80\xa8" "caf"),
      variant("\"total_pages\":3}", "\"total_pages\":3,\"x\":1}"),
      variant("\"total_pages\":3}", "\"total_pages\":3} "),
      variant("\"_highlights\"", "\"a\":1,\"_highlights\""),  // duplicate-ish and unordered
      variant("\"total\":45", "\"total\":9007199254740993"),
      canonical.substr(0, canonical.size() - 1),
      "",
      "null",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(isCanonicalPage(text)) << text;
  }
}

// A one-hit page as the writer writes it.
std::string pageWithId(const std::string& id) {
  search::models::SearchResponse page;
  page.Page = 1;
  page.PerPage = 20;
  search::models::SearchHit hit;
  hit.ID = id;
  page.Results.push_back(hit);
  return search::models::toJson(page);
}

// Every byte at every place of a text that spans two 16-byte blocks and a
// tail: what the writer writes is canonical, and a raw byte the writer would
// have escaped is not.
TEST(CanonicalPage, EveryByteAtEveryPositionOfABlock) {
  // 256 byte values at 40 positions give 10,240 pages, each checked in written and raw form.
  constexpr int kLength = 40;
  for (int b = 0; b < 256; ++b) {
    for (int pos = 0; pos < kLength; ++pos) {
      std::string text(kLength, 'a');
      text[pos] = static_cast<char>(b);
      std::string written = pageWithId(text);
      bool replaced = written.find("\\ufffd") != std::string::npos;
      EXPECT_EQ(isCanonicalPage(written), !replaced) << "byte " << b << " at " << pos;

      std::string raw = R"({"results":[{"index":"","id":")" + text +
                        R"(","score":0,"source":null}],"total":0,"page":1,"per_page":20,"total_pages":0})";
      // raw spells the page as the writer lays out a one-hit page, so for a plain letter raw
      // equals written and must pass, while a byte the writer escapes makes them differ and must
      // fail.
      bool writerKeepsIt = raw == written;
      EXPECT_EQ(isCanonicalPage(raw), writerKeepsIt) << "raw byte " << b << " at " << pos;
    }
  }
}

using search::models::CanonicalPageMemo;

// Whatever it remembers, the memo answers exactly what the scan answers for
// the bytes in hand: a cached value that changed under its key is checked
// again, and a refused one is never remembered.
TEST(CanonicalPageMemo, AnswersWhatTheScanAnswersForTheBytesInHand) {
  CanonicalPageMemo memo(1 << 20);
  const std::string a = pageWithId("a"), b = pageWithId("b");
  const std::string spaced = a + " ";
  struct Step {
    std::string key;
    const std::string* text;
  };
  // The key k1 is reused for different texts, so an answer cached for one text must not be given
  // for another; spaced has a trailing space and must always be refused.
  const Step steps[] = {{"k1", &a}, {"k1", &a}, {"k1", &spaced}, {"k1", &spaced}, {"k1", &b},
                        {"k1", &a}, {"k2", &spaced}, {"k2", &a}, {"k1", &spaced}, {"k2", &a}};
  for (const auto& [key, text] : steps) {
    EXPECT_EQ(memo.isCanonical(key, *text), isCanonicalPage(*text)) << key << " " << *text;
  }
}

TEST(CanonicalPageMemo, StaysWithinItsBytesAndDropsTheLeastRecentlyUsed) {
  const std::string page = pageWithId("p");
  // The test assumes each entry costs the page length plus its 3-byte key, so the memo has room
  // for exactly 10.
  const std::size_t perEntry = page.size() + 3;  // keys "k00".."k99"
  CanonicalPageMemo memo(perEntry * 10);
  for (int i = 0; i < 100; ++i) {
    char key[4];
    // "k" plus two digits and the terminating null fill the 4 bytes for i from 0 to 99.
    std::snprintf(key, sizeof key, "k%02d", i);
    EXPECT_TRUE(memo.isCanonical(key, page));
    EXPECT_LE(memo.bytes(), perEntry * 10);
  }
  // After 100 insertions the memo is exactly full, so the oldest 90 have been evicted.
  EXPECT_EQ(memo.bytes(), perEntry * 10);
  // Still right after eviction, and a page too large to keep is not kept.
  EXPECT_TRUE(memo.isCanonical("k00", page));
  // This page is roughly half the memo's budget, yet the test expects it to be answered correctly
  // but not stored.
  const std::string large = pageWithId(std::string(perEntry * 4, 'x'));
  CanonicalPageMemo small(perEntry * 10);
  EXPECT_TRUE(small.isCanonical("big", large));
  EXPECT_EQ(small.bytes(), 0u);
}

}  // namespace
