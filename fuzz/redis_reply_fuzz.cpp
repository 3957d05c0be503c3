// Redis replies on arbitrary bytes. The first byte is the size of the pieces
// the rest is fed in (0: one piece), as a socket would split it. Decoding must
// not crash, leak, hang or take memory for counts that never arrive, and the
// pieces must give exactly the replies, and the error, of one piece.
#include "internal/db/redis_reply.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using search::db::RedisReply;
using search::db::RedisReplyReader;

// Replies are destroyed recursively, so their depth has to stay bounded.
constexpr int kMaxArrayNesting = 8;

struct Decoded {
  std::vector<RedisReply> replies;
  std::optional<std::string> error;
};

bool same(const RedisReply& a, const RedisReply& b) {
  if (a.kind != b.kind || a.str != b.str || a.integer != b.integer ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

int nesting(const RedisReply& r) {
  if (r.kind != RedisReply::Kind::Array) return 0;
  int deepest = 0;
  for (const auto& e : r.elements) deepest = std::max(deepest, nesting(e));
  return deepest + 1;
}

void fail(Decoded& out, const search::Error& error) {
  if (error.message.rfind("redis: protocol error: ", 0) != 0) std::abort();
  out.error = error.message;
}

// Takes out every reply available; false once the reader has failed.
bool drain(RedisReplyReader& reader, Decoded& out) {
  for (;;) {
    auto reply = reader.next();
    if (!reply) {
      fail(out, reply.error());
      return false;
    }
    if (!reply->has_value()) return true;
    if (nesting(*reply.value()) > kMaxArrayNesting) std::abort();
    out.replies.push_back(std::move(*reply.value()));
  }
}

Decoded decode(std::string_view stream, std::size_t piece) {
  Decoded out;
  auto reader = RedisReplyReader::create();
  if (!reader) std::abort();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (auto fed = reader->feed(stream.substr(at, piece)); !fed) {
      fail(out, fed.error());
      return out;
    }
    if (!drain(reader.value(), out)) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = data[0];

  Decoded whole = decode(stream, stream.size() + 1);
  if (piece == 0) return 0;
  Decoded pieces = decode(stream, piece);
  if (pieces.error != whole.error || pieces.replies.size() != whole.replies.size()) std::abort();
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    if (!same(pieces.replies[i], whole.replies[i])) std::abort();
  }
  return 0;
}
