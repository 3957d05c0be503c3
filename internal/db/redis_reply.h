#pragma once

#include "internal/core/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace search::db {

// One decoded RESP reply.
struct RedisReply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };
  Kind kind = Kind::Nil;
  std::string str;          // Status, Error and String
  std::int64_t integer = 0; // Integer
  std::vector<RedisReply> elements;  // Array
};

// Turns a stream of RESP bytes, fed in pieces of any size, into replies.
// Arrays nest at most 8 deep; deeper input is a protocol error. After an
// error the reader stays failed: the stream cannot be resynchronised.
class RedisReplyReader {
 public:
  // Fails only when out of memory.
  static Result<RedisReplyReader> create();

  // Buffers a copy of the bytes; replies are taken out with next().
  Status feed(std::string_view bytes);

  // The next complete reply, or nullopt when the bytes so far end inside one.
  Result<std::optional<RedisReply>> next();

 private:
  struct Free {
    void operator()(redisReader* reader) const noexcept;
  };
  explicit RedisReplyReader(redisReader* reader) : reader_(reader) {}

  Error failure() const;

  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace search::db
