#include "internal/db/redis_reply.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <climits>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace search::db {
namespace {

using namespace std::string_literals;
using Kind = RedisReply::Kind;

std::string describe(const RedisReply& r) {
  switch (r.kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Status:
      return "status(" + r.str + ")";
    case Kind::Error:
      return "error(" + r.str + ")";
    case Kind::Integer:
      return "int(" + std::to_string(r.integer) + ")";
    case Kind::String:
      return "str(" + r.str + ")";
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += describe(r.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

RedisReplyReader makeReader() {
  auto reader = RedisReplyReader::create();
  EXPECT_TRUE(reader.ok());
  return std::move(reader).value();
}

// Every reply available now, described; an error ends the list as "ERROR: ...".
std::vector<std::string> drain(RedisReplyReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto reply = reader.next();
    if (!reply) {
      out.push_back("ERROR: " + reply.error().message);
      return out;
    }
    if (!reply->has_value()) return out;
    out.push_back(describe(*reply.value()));
  }
}

// Feeds `stream` in pieces of `chunk` bytes, taking replies out after each.
std::vector<std::string> decodeInChunks(std::string_view stream, std::size_t chunk) {
  auto reader = makeReader();
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto fed = reader.feed(stream.substr(at, chunk));
    EXPECT_TRUE(fed.ok()) << fed.error().message;
    for (auto& r : drain(reader)) out.push_back(std::move(r));
  }
  return out;
}

std::string nested(int depth, std::string_view leaf) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "*1\r\n";
  return out + std::string(leaf);
}

struct Decoded {
  const char* name;
  std::string bytes;
  std::string expected;
};

const std::vector<Decoded>& decodedCases() {
  static const std::vector<Decoded> cases{
      {"status", "+OK\r\n", "status(OK)"},
      {"empty status", "+\r\n", "status()"},
      {"error", "-ERR unknown command 'FOO'\r\n", "error(ERR unknown command 'FOO')"},
      {"integer", ":123\r\n", "int(123)"},
      {"smallest integer", ":-9223372036854775808\r\n", "int(-9223372036854775808)"},
      {"bulk string", "$5\r\nhello\r\n", "str(hello)"},
      {"empty bulk string", "$0\r\n\r\n", "str()"},
      {"binary bulk string", "$6\r\na\r\n\0b\n\r\n"s, "str(a\r\n\0b\n)"s},
      {"nil bulk string", "$-1\r\n", "nil"},
      {"nil array", "*-1\r\n", "nil"},
      {"empty array", "*0\r\n", "[]"},
      {"nested arrays", "*4\r\n*2\r\n:1\r\n$1\r\na\r\n$-1\r\n*0\r\n+QUEUED\r\n",
       "[[int(1), str(a)], nil, [], status(QUEUED)]"},
      {"deepest nesting", nested(8, ":7\r\n"), "[[[[[[[[int(7)]]]]]]]]"},
  };
  return cases;
}

TEST(RedisReplyReader, DecodesEachKindOfReply) {
  for (const auto& c : decodedCases()) {
    SCOPED_TRACE(c.name);
    auto reader = makeReader();
    ASSERT_TRUE(reader.feed(c.bytes).ok());
    EXPECT_EQ(drain(reader), std::vector<std::string>{c.expected});
  }
}

// The socket hands over bytes at arbitrary boundaries: inside a length, between
// \r and \n, inside a nested array. Every split must give the same replies, in
// order, and replies must outlive the reader that built them.
TEST(RedisReplyReader, ChunkedStreamGivesTheSameReplies) {
  std::string stream;
  std::vector<std::string> expected;
  for (const auto& c : decodedCases()) {
    stream += c.bytes;
    expected.push_back(c.expected);
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            stream.size()}) {
    SCOPED_TRACE("chunk of " + std::to_string(chunk));
    EXPECT_EQ(decodeInChunks(stream, chunk), expected);
  }
}

// More elements than are reserved up front: the array grows while its earlier
// children (arrays themselves) are complete, and none of them may be lost.
TEST(RedisReplyReader, ArrayLongerThanItsFirstReservation) {
  constexpr int kCount = 3000;
  std::string stream = "*" + std::to_string(kCount) + "\r\n";
  for (int i = 0; i < kCount; ++i) stream += "*2\r\n:" + std::to_string(i) + "\r\n$1\r\nx\r\n";

  for (std::size_t chunk : {std::size_t{5}, stream.size()}) {
    SCOPED_TRACE("chunk of " + std::to_string(chunk));
    auto reader = makeReader();
    std::optional<RedisReply> reply;
    for (std::size_t at = 0; at < stream.size() && !reply; at += chunk) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, chunk)).ok());
      auto next = reader.next();
      ASSERT_TRUE(next.ok()) << next.error().message;
      reply = std::move(next).value();
    }
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->elements.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(describe(reply->elements[i]), "[int(" + std::to_string(i) + "), str(x)]");
    }
  }
}

struct Malformed {
  const char* name;
  std::string bytes;
  std::vector<std::string> before;  // replies that precede the fault
};

TEST(RedisReplyReader, MalformedInputIsAProtocolErrorThatStays) {
  const std::vector<Malformed> cases{
      {"unknown type byte", "?x\r\n", {}},
      {"integer with letters", ":12a\r\n", {}},
      {"bulk length not a number", "$abc\r\n", {}},
      {"negative bulk length", "$-2\r\n", {}},
      {"negative array count", "*-2\r\n", {}},
      {"array count past int", "*2147483648\r\n", {}},
      {"nesting too deep", nested(9, ":1\r\n"), {}},
      {"fault inside a half-built array", "*3\r\n*1\r\n:1\r\n$1\r\na\r\n?\r\n", {}},
      {"fault after good replies", "+OK\r\n:1\r\n!\r\n", {"status(OK)", "int(1)"}},
  };
  const std::string prefix = "redis: protocol error: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = makeReader();
    ASSERT_TRUE(reader.feed(c.bytes).ok());
    auto got = drain(reader);
    ASSERT_EQ(got.size(), c.before.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), c.before);
    const std::string& last = got.back();
    EXPECT_EQ(last.rfind("ERROR: " + prefix, 0), 0u) << last;
    EXPECT_GT(last.size(), ("ERROR: " + prefix).size()) << "no detail: " << last;

    // The stream cannot be trusted past the fault, even with good bytes.
    auto fed = reader.feed("+OK\r\n");
    EXPECT_FALSE(fed.ok());
    auto again = reader.next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message.rfind(prefix, 0), 0u) << again.error().message;
  }
}

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The element count comes from the server: space for it must not be taken
// before the elements arrive. Reserving INT_MAX elements fails outright (out of
// memory); a million would take tens of megabytes.
TEST(RedisReplyReader, HugeAnnouncedArrayCountTakesNoMemoryUpFront) {
  for (long long count : {1'000'000LL, static_cast<long long>(INT_MAX)}) {
    SCOPED_TRACE("count " + std::to_string(count));
    auto reader = makeReader();
    const std::size_t before = heapInUse();
    ASSERT_TRUE(reader.feed("*" + std::to_string(count) + "\r\n:1\r\n$2\r\nab\r\n").ok());
    auto reply = reader.next();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_FALSE(reply->has_value());
    const std::size_t after = heapInUse();
    EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20)
        << "heap grew by " << after - before << " bytes";
  }
}

}  // namespace
}  // namespace search::db
