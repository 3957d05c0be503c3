/*
 * Answers isCanonicalPage for a key's text through a byte-bounded LRU memo. A list owns key and
 * text copies, newest first, and a map finds entries by views into those copies.
 */
#include "internal/models/canonical_page_memo.h"

#include "internal/models/canonical_page.h"

namespace search::models {

bool CanonicalPageMemo::isCanonical(std::string_view key, std::string_view text) {
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    if (found->second->text == text) {
      // On a hit, the entry moves to the front, so eviction from the back takes the least recently
      // used entry first.
      entries_.splice(entries_.begin(), entries_, found->second);
      return true;
    }
    // Changed text under a known key drops the stale entry before the fresh check.
    forget(found);
  }
  if (!isCanonicalPage(text)) return false;

  const std::size_t size = key.size() + text.size();
  // A page too big to keep a few of is checked every time.
  if (size > maxBytes_ / 4) return true;
  while (bytes_ + size > maxBytes_ && !entries_.empty()) {
    forget(byKey_.find(entries_.back().key));
  }
  entries_.push_front(Entry{std::string(key), std::string(text)});
  // The map's key views the list node's string, which stays in place until forget erases both.
  byKey_.emplace(entries_.front().key, entries_.begin());
  bytes_ += size;
  return true;
}

void CanonicalPageMemo::forget(
    std::unordered_map<std::string_view, Entries::iterator>::iterator at) {
  bytes_ -= at->second->key.size() + at->second->text.size();
  Entries::iterator entry = at->second;
  byKey_.erase(at);
  entries_.erase(entry);
}

}  // namespace search::models
