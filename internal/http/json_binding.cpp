/*
 * Turns request bodies into the index, bulk-index and reindex records, and into free-form
 * documents. Each public binder decodes only the first JSON value and requires the top level to be
 * an object; null binds nothing. It then walks the object's members in body order, matching keys
 * exactly or regardless of ASCII case, and afterwards runs that record's validation rules. Binding
 * stops at the first wrong-kind value, and its error names the kind found, the place and the
 * expected type. Validation failures of one record are gathered into newline-joined lines.
 */
#include "internal/http/json_binding.h"

#include "internal/json/decoder.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace search::http {
namespace {

namespace bj = boost::json;
using json::decodeFirstValue;

// Upper bound on bulk entries: the bulk validation reports 'max' when the list holds 101 or more.
constexpr std::size_t kMaxEntries = 100;

// ---------------------------------------------------------------------------
// Binding the tree to the records

const char* kindName(const bj::value& v) {
  // The three numeric kinds map to one word, so the error text reads 'number' whether the value
  // decoded as int64, uint64 or double.
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  // Reached only for a kind outside the listed cases, so the function returns a name on every
  // path.
  return "value";
}

// Where a value sits, for error texts: field <record>.<key>, or the body
// itself when both are empty.
struct Place {
  std::string_view record;
  std::string_view key;
};

// Only record is tested for emptiness. A number under id in IndexRequest gives "json: cannot
// unmarshal number into field IndexRequest.id of type string". An empty Place gives "... into
// value of type ...".
Error wrongKind(const bj::value& v, Place at, std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += kindName(v);
  if (at.record.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    text += at.record;
    text += '.';
    text += at.key;
  }
  text += " of type ";
  text += type;
  return Error{std::move(text)};
}

// Only A–Z are folded to lower case; every other byte, including UTF-8 sequences, must match
// exactly. Lengths are compared first so that one index can walk both views.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// A key names a field exactly or, failing that, regardless of ASCII case. The
// field names of one record differ by more than case, so both ways lead to
// the same field; keys are applied in body order and the later one wins.
bool names(std::string_view key, std::string_view field) {
  // Exact equality is tried first, so the byte-by-byte folding runs only when the spelling
  // differs.
  return key == field || equalsIgnoringAsciiCase(key, field);
}

using Fault = std::optional<Error>;

// JSON null leaves the field empty.
Fault bindString(bj::value& v, std::string& out, Place at) {
  // Null clears a value that an earlier key set: {"id":"a","ID":null} ends with an empty ID.
  if (v.is_string()) {
    out.assign(v.get_string().data(), v.get_string().size());
  } else if (v.is_null()) {
    out.clear();
  } else {
    return wrongKind(v, at, "string");
  }
  return std::nullopt;
}

Fault bindObject(bj::value& v, std::optional<bj::object>& out, Place at) {
  if (v.is_object()) {
    // Moves the object out of the decoded tree instead of copying it; the tree is local to the
    // binder and is not read again.
    out = std::move(v.get_object());
  } else if (v.is_null()) {
    out.reset();
  } else {
    return wrongKind(v, at, "object");
  }
  return std::nullopt;
}

// `record` names where the fields live in error texts: "IndexRequest" or, for
// a bulk entry, "BulkIndexRequest.documents".
Fault bindIndexFields(bj::object& obj, std::string_view record, models::IndexRequest& out) {
  // Unknown keys are ignored. The first wrong-kind value returns at once, and fields bound before
  // it stay set in out.
  for (auto& member : obj) {
    std::string_view key = member.key();
    Fault fault;
    if (names(key, "index")) {
      fault = bindString(member.value(), out.Index, {record, "index"});
    } else if (names(key, "id")) {
      fault = bindString(member.value(), out.ID, {record, "id"});
    } else if (names(key, "document")) {
      fault = bindObject(member.value(), out.Document, {record, "document"});
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

Fault bindBulkEntries(bj::value& v, std::optional<std::vector<models::IndexRequest>>& out) {
  const Place at{"BulkIndexRequest", "documents"};
  // Null resets the list, so validation then reports Documents as 'required'.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_array()) return wrongKind(v, at, "array");
  std::vector<models::IndexRequest> entries;
  entries.reserve(v.get_array().size());
  for (auto& item : v.get_array()) {
    // The slot is appended before the item's kind is checked, so a null item leaves an empty
    // IndexRequest in the list. The entries' own required rules are not run here.
    models::IndexRequest& entry = entries.emplace_back();
    if (item.is_null()) continue;
    // A non-object item names IndexRequest as the expected type, e.g. "cannot unmarshal string
    // into field BulkIndexRequest.documents of type IndexRequest".
    if (!item.is_object()) return wrongKind(item, at, "IndexRequest");
    if (auto fault = bindIndexFields(item.get_object(), "BulkIndexRequest.documents", entry)) {
      return fault;
    }
  }
  // out is assigned only after every item bound; on a failure, any list set by an earlier
  // documents key is left as it was.
  out = std::move(entries);
  return std::nullopt;
}

// The body must be an object (null binds nothing); `fields` binds its members.
template <class BindFields>
Fault bindBody(bj::value& root, std::string_view type, BindFields&& fields) {
  // A null body returns no fault and leaves the record at its defaults; validation then reports
  // every required field.
  if (root.is_null()) return std::nullopt;
  // The empty Place makes the error read "into value of type <type>".
  if (!root.is_object()) return wrongKind(root, {}, type);
  return fields(root.get_object());
}

// ---------------------------------------------------------------------------
// Validation

class RuleFailures {
 public:
  // record_ is a view, so the name must outlive the collector; every caller passes a string
  // literal.
  explicit RuleFailures(std::string_view record) : record_(record) {}

  void add(std::string_view field, std::string_view tag) {
    // Lines after the first are preceded by '\n', so the text has no leading or trailing
    // separator.
    if (!text_.empty()) text_.push_back('\n');
    text_ += "Key: '";
    text_ += record_;
    text_ += '.';
    text_ += field;
    text_ += "' Error:Field validation for '";
    text_ += field;
    text_ += "' failed on the '";
    text_ += tag;
    text_ += "' tag";
  }

  Fault fault() const {
    // No lines means no fault; otherwise the whole text is copied into one Error.
    if (text_.empty()) return std::nullopt;
    return Error{text_};
  }

 private:
  std::string_view record_;
  std::string text_;
};

Fault validate(const models::IndexRequest& r) {
  RuleFailures failures("IndexRequest");
  // All three rules are checked, so every missing field is reported at once, in the order Index,
  // ID, Document.
  if (r.Index.empty()) failures.add("Index", "required");
  if (r.ID.empty()) failures.add("ID", "required");
  if (!r.Document) failures.add("Document", "required");
  return failures.fault();
}

Fault validate(const models::BulkIndexRequest& r) {
  RuleFailures failures("BulkIndexRequest");
  // The count rules exclude each other: a missing list reports only 'required', an empty list only
  // 'min', and more than kMaxEntries only 'max'.
  if (!r.Documents) {
    failures.add("Documents", "required");
  } else if (r.Documents->empty()) {
    failures.add("Documents", "min");
  } else if (r.Documents->size() > kMaxEntries) {
    failures.add("Documents", "max");
  }
  return failures.fault();
}

Fault validate(const models::ReindexRequest& r) {
  RuleFailures failures("ReindexRequest");
  if (r.Index.empty()) failures.add("Index", "required");
  return failures.fault();
}

}  // namespace

Result<models::IndexRequest> bindIndexRequest(std::string_view body) {
  auto root = decodeFirstValue(body);
  // Decode errors, such as EOF or a syntax error, return before any binding.
  if (!root) return root.error();
  models::IndexRequest out;
  Fault fault = bindBody(root.value(), "IndexRequest", [&out](bj::object& obj) {
    return bindIndexFields(obj, "IndexRequest", out);
  });
  // Validation runs only when binding succeeded, so a wrong-kind error hides any missing-field
  // failures.
  if (!fault) fault = validate(out);
  if (fault) return *fault;
  return out;
}

Result<models::BulkIndexRequest> bindBulkIndexRequest(std::string_view body) {
  auto root = decodeFirstValue(body);
  if (!root) return root.error();
  models::BulkIndexRequest out;
  Fault fault = bindBody(root.value(), "BulkIndexRequest", [&out](bj::object& obj) -> Fault {
    for (auto& member : obj) {
      // Every member named documents is bound in turn, so with duplicate keys the last one wins;
      // all other keys are ignored.
      if (!names(member.key(), "documents")) continue;
      if (auto f = bindBulkEntries(member.value(), out.Documents)) return f;
    }
    return std::nullopt;
  });
  if (!fault) fault = validate(out);
  if (fault) return *fault;
  return out;
}

Result<models::ReindexRequest> bindReindexRequest(std::string_view body) {
  auto root = decodeFirstValue(body);
  if (!root) return root.error();
  models::ReindexRequest out;
  Fault fault = bindBody(root.value(), "ReindexRequest", [&out](bj::object& obj) -> Fault {
    for (auto& member : obj) {
      // As with documents, the last index key wins and other keys are skipped.
      if (!names(member.key(), "index")) continue;
      if (auto f = bindString(member.value(), out.Index, {"ReindexRequest", "index"})) return f;
    }
    return std::nullopt;
  });
  if (!fault) fault = validate(out);
  if (fault) return *fault;
  return out;
}

Result<bj::object> bindDocument(std::string_view body) {
  auto root = decodeFirstValue(body);
  if (!root) return root.error();
  bj::value& v = root.value();
  // This body has no validation: any object, even an empty one, is accepted as it is.
  if (v.is_null()) return bj::object();
  if (!v.is_object()) return wrongKind(v, {}, "object");
  return std::move(v.get_object());
}

}  // namespace search::http
