#include "internal/db/redis_reply.h"

#include <hiredis/read.h>

#include <algorithm>

namespace search::db {

namespace {

// hiredis parses, but builds our RedisReply tree directly, so a reply's bytes
// are copied once out of the parser (no redisReply in between). The parser
// frees only the root object (on errors and when destroyed); children live
// inside their parent's `elements`.

// The announced element count of an array is not trusted for memory: this
// much is reserved up front, the rest grows with what actually arrives.
constexpr int kMaxReservedElements = 1024;

template <class Fill>
void* makeNode(const redisReadTask* task, Fill fill) noexcept {
  try {
    if (task->parent == nullptr) {
      auto root = std::make_unique<RedisReply>();
      fill(*root);
      return root.release();
    }
    // Elements arrive in order, and a parent is never resized while one of
    // its children is still being filled, so the returned address is stable
    // for as long as the parser uses it.
    auto& siblings = static_cast<RedisReply*>(task->parent->obj)->elements;
    RedisReply& node = siblings.emplace_back();
    fill(node);
    return &node;
  } catch (...) {  // only allocation failures; the parser reports "out of memory"
    return nullptr;
  }
}

void* createString(const redisReadTask* task, char* str, size_t len) noexcept {
  return makeNode(task, [&](RedisReply& r) {
    r.kind = task->type == REDIS_REPLY_ERROR    ? RedisReply::Kind::Error
             : task->type == REDIS_REPLY_STATUS ? RedisReply::Kind::Status
                                                : RedisReply::Kind::String;
    r.str.assign(str, len);
  });
}

void* createArray(const redisReadTask* task, int elements) noexcept {
  return makeNode(task, [&](RedisReply& r) {
    r.kind = RedisReply::Kind::Array;
    r.elements.reserve(static_cast<std::size_t>(std::clamp(elements, 0, kMaxReservedElements)));
  });
}

void* createInteger(const redisReadTask* task, long long value) noexcept {
  return makeNode(task, [&](RedisReply& r) {
    r.kind = RedisReply::Kind::Integer;
    r.integer = value;
  });
}

void* createNil(const redisReadTask* task) noexcept {
  return makeNode(task, [](RedisReply& r) { r.kind = RedisReply::Kind::Nil; });
}

void freeRoot(void* reply) noexcept { delete static_cast<RedisReply*>(reply); }

redisReplyObjectFunctions replyFunctions{createString, createArray, createInteger, createNil,
                                         freeRoot};

constexpr std::size_t kKeptBuffer = 256 * 1024;

}  // namespace

void RedisReplyReader::Free::operator()(redisReader* reader) const noexcept {
  redisReaderFree(reader);
}

Result<RedisReplyReader> RedisReplyReader::create() {
  redisReader* reader = redisReaderCreateWithFunctions(&replyFunctions);
  if (reader == nullptr) return Error{"redis: out of memory"};
  // By default the parser frees its buffer whenever it runs empty with more
  // than 16 KiB spare, and grows it again for the next page: a malloc, a
  // free and several copies per cached page read. It keeps up to this much.
  reader->maxbuf = kKeptBuffer;
  return RedisReplyReader(reader);
}

Status RedisReplyReader::feed(std::string_view bytes) {
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) return failure();
  return Ok{};
}

Result<std::optional<RedisReply>> RedisReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return failure();
  if (raw == nullptr) return std::optional<RedisReply>();
  std::unique_ptr<RedisReply> root(static_cast<RedisReply*>(raw));
  // A move: the bytes stay where the parser callbacks put them.
  return std::optional<RedisReply>(std::move(*root));
}

Error RedisReplyReader::failure() const {
  return Error{"redis: protocol error: " + std::string(reader_->errstr)};
}

}  // namespace search::db
