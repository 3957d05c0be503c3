/*
 * Defines the four searchable collections, each with its index name, cache tag, query builder and
 * extra filters, and looks one up by index name. The query lambdas build the must clause. The
 * filter lambdas append term filters only for parameters that are set.
 */
#include "internal/service/collections.h"

namespace search::service {
namespace {

using boost::json::array;
using boost::json::object;

// Empty values add no filter, so unset parameters do not narrow the search.
void appendTerm(array& filters, std::string_view field, const std::string& value) {
  if (!value.empty()) filters.push_back(object{{"term", object{{field, value}}}});
}

object fuzzyMultiMatch(const std::string& q, std::initializer_list<std::string_view> fields) {
  array f;
  for (auto name : fields) f.emplace_back(name);
  // Fuzzy matching across several fields, where a ^n suffix is the Elasticsearch per-field boost.
  return object{{"multi_match", object{{"query", q}, {"fields", std::move(f)}, {"fuzziness", "AUTO"}}}};
}

}  // namespace

const Collection kMessages{
    "velmora_messages", "msg",
    [](const std::string& q) {
      return object{{"match", object{{"content", object{{"query", q}, {"fuzziness", "AUTO"}}}}}};
    },
    [](const models::SearchParams& p, array& filters) {
      appendTerm(filters, "channel_id", p.ChannelID);
      appendTerm(filters, "user_id", p.UserID);
    }};

const Collection kFiles{
    "velmora_files", "file",
    [](const std::string& q) { return fuzzyMultiMatch(q, {"filename^2", "content"}); },
    [](const models::SearchParams& p, array& filters) {
      appendTerm(filters, "file_type", p.FileType);
      appendTerm(filters, "channel_id", p.ChannelID);
    }};

const Collection kUsers{
    "velmora_users", "user",
    [](const std::string& q) {
      // Users match as a phrase prefix, without fuzziness, so a partly typed name still hits.
      return object{{"multi_match", object{{"query", q},
                                           {"fields", array{"username^3", "display_name^2", "email"}},
                                           {"type", "phrase_prefix"}}}};
    },
    [](const models::SearchParams&, array&) {}};

const Collection kChannels{
    "velmora_channels", "ch",
    [](const std::string& q) { return fuzzyMultiMatch(q, {"name^3", "description", "topic"}); },
    [](const models::SearchParams&, array&) {}};

const Collection* collectionOfIndex(std::string_view index) {
  // A linear scan over the four collections. An unknown index gives nullptr, which invalidateCache
  // treats as nothing to clear.
  for (const Collection* c : {&kMessages, &kFiles, &kUsers, &kChannels}) {
    if (c->index == index) return c;
  }
  return nullptr;
}

}  // namespace search::service
