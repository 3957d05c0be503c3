#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace search::models {

// Remembers pages found canonical, by cache key, so that a page read again
// with the same bytes costs one comparison instead of a scan. Popular searches
// are read back over and over while their cached value stays the same. Only
// an exact byte match counts, so the answer is always isCanonicalPage's.
// Bounded in bytes, least recently used first out. Not thread-safe: one per
// thread.
class CanonicalPageMemo {
 public:
  explicit CanonicalPageMemo(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  CanonicalPageMemo(const CanonicalPageMemo&) = delete;
  CanonicalPageMemo& operator=(const CanonicalPageMemo&) = delete;

  bool isCanonical(std::string_view key, std::string_view text);

  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    std::string text;
  };
  using Entries = std::list<Entry>;

  void forget(std::unordered_map<std::string_view, Entries::iterator>::iterator at);

  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  Entries entries_;                                                // most recently used first
  std::unordered_map<std::string_view, Entries::iterator> byKey_;  // views into entries_
};

}  // namespace search::models
