#pragma once
// Strict typed reading of JSON records.
//
// Records that must be read exactly (the usage snapshot, credential files,
// the one-shot cache, ...) go through this reader rather than through
// nlohmann::json's DOM, because they need what the DOM forgets:
//   - duplicate keys (the DOM keeps the last one silently; here they are kept
//     in document order so a record reader can reject them),
//   - the position of every value (line and column, for error texts),
//   - one error convention with the category words "Io", "Syntax", "Data" and
//     "Eof".
//
// The text is parsed with nlohmann's SAX interface into a small tree of
// `Value`s. nlohmann's parser is iterative; the tree is capped at
// `kMaxDepth` nested arrays/objects, so neither parsing nor destroying a
// tree recurses without bound. Invalid UTF-8 inside strings is a syntax
// error. Error texts never quote the input (it may hold a token): they name
// the kind of value found, the expectation, and field names we know.
//
// Positions count like this: lines from 1; the column is the number of bytes
// read on the current line, so an error at the very start of the text is at
// line 1 column 0, and a value's position is the point just after it.
//
// Typical use (a record with two optional fields, object or array form):
//
//   auto doc = json_strict::parse(text);
//   if (!doc) return std::unexpected(fmt::format("parse thing: {} at line {}, col {}",
//                                               doc.error().category_word(),
//                                               doc.error().line, doc.error().column));
//   static constexpr std::string_view kFields[] = {"name", "count"};
//   auto fields = json_strict::read_struct(*doc, "Thing", kFields);
//   if (!fields) return ...;                     // wrong type, duplicate, ...
//   auto name = json_strict::opt_string((*fields)[0]);   // nullptr = missing
//   auto count = json_strict::opt_u64((*fields)[1]);
//
// Every function returns `Result<T>` = std::expected<T, json_strict::Error>.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_strict {

/// Deepest nesting of arrays and objects accepted; one level deeper is a
/// "recursion limit exceeded" syntax error.
inline constexpr std::size_t kMaxDepth = 128;

enum class Category {
  Io,      ///< the text could not be read (file missing, unreadable)
  Syntax,  ///< not JSON, invalid UTF-8, nesting too deep, trailing characters
  Data,    ///< valid JSON of the wrong shape: wrong type, duplicate or missing field, unknown variant
  Eof,     ///< the text ended before the JSON value did (empty text included)
};

/// "Io", "Syntax", "Data" or "Eof".
const char* category_word(Category c);

struct Error {
  Category category = Category::Data;
  std::string message;  ///< e.g. "duplicate field `status`"; never holds input text
  std::size_t line = 0;
  std::size_t column = 0;

  const char* category_word() const { return json_strict::category_word(category); }
  /// "<message> at line <L> column <C>" (just the message for Io errors).
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

/// One parsed JSON value. Numbers keep the form the text gave them: an
/// integer that fits int64 is `Integer`, a larger non-negative one `Unsigned`,
/// anything else `Float`.
struct Value {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string string;            ///< String: the decoded text (valid UTF-8)
  std::vector<Value> items;      ///< Array: the elements
  std::vector<Member> members;   ///< Object: members in document order, duplicates kept
  Position end;                  ///< just after the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
  /// The first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;  ///< just after the key's closing quote
  Value value;
};

/// Parses one JSON value; whitespace may surround it, anything else after it
/// (a NUL byte included: the text is its whole length) is a "trailing
/// characters" syntax error.
Result<Value> parse(std::string_view text);
/// Reads the whole file (at most `max_bytes`; see files::read) and parses
/// it; a file that cannot be read is an Io error whose message is the
/// system's reason (never the content).
Result<Value> parse_file(const std::filesystem::path& path, std::size_t max_bytes);

/// The same text as a nlohmann DOM, for readers that want generic access
/// (JSON Pointer lookups, free-form commands) with this reader's limits:
/// nesting capped, invalid UTF-8 rejected, error texts free of input. A key
/// named twice keeps its last value, as nlohmann does.
Result<nlohmann::json> parse_json(std::string_view text);
/// A tree as nlohmann DOM (same rules as parse_json).
nlohmann::json to_json(const Value& v);

// ---- building errors -------------------------------------------------------

/// A Data error positioned just after `at`.
Error data_error(const Value& at, std::string message);
/// "invalid type: <kind of v>, expected <expected>".
Error invalid_type(const Value& v, std::string_view expected);
/// How a value's type is named in errors: "null", "boolean", "integer",
/// "floating point", "string", "sequence", "map".
const char* kind_word(const Value& v);

// ---- records ---------------------------------------------------------------

enum class Unknown {
  Skip,    ///< members with other names are ignored, whatever their value
  Reject,  ///< a member with another name is an "unknown field" error
};

/// Reads a record (a struct with the given field names) written either as an
/// object or as an array of exactly fields.size() elements in field order.
/// Returns one pointer per field, nullptr where the object lacks the key.
/// A JSON null is returned as a pointer to the null value: the opt_* readers
/// treat both as absent.
/// Errors: not an object/array ("invalid type: ..., expected struct NAME"),
/// a field named twice ("duplicate field `f`"), too few elements ("invalid
/// length N, expected struct NAME with M elements"), too many ("trailing
/// characters"), an unknown field with Unknown::Reject.
Result<std::vector<const Value*>> read_struct(const Value& v, std::string_view name,
                                              std::span<const std::string_view> fields,
                                              Unknown unknown = Unknown::Skip);

/// A unit-variant enumeration: either the string NAME, or an object with the
/// single key NAME whose value is null. Returns the index into `names`.
/// Other names: "unknown variant, expected one of `A`, `B`"; other shapes:
/// "invalid type: ..., expected variant identifier" and similar.
Result<std::size_t> unit_variant(const Value& v, std::span<const std::string_view> names);

// ---- field values ----------------------------------------------------------
// The opt_* readers take the pointer read_struct gave: nullptr or a JSON null
// is nothing; a value of the wrong type is a Data error.

Result<std::optional<double>> opt_f64(const Value* v);         ///< any number
Result<std::optional<std::int64_t>> opt_i64(const Value* v);   ///< integers in range
Result<std::optional<std::uint64_t>> opt_u64(const Value* v);  ///< non-negative integers
Result<std::optional<bool>> opt_bool(const Value* v);
Result<std::optional<std::string>> opt_string(const Value* v);

/// Required fields: a missing key is "missing field `NAME`", positioned at the
/// end of the enclosing record `parent`; a null is an invalid-type error.
Result<double> req_f64(const Value* v, const Value& parent, std::string_view name);
Result<std::int64_t> req_i64(const Value* v, const Value& parent, std::string_view name);
Result<std::uint64_t> req_u64(const Value* v, const Value& parent, std::string_view name);
Result<bool> req_bool(const Value* v, const Value& parent, std::string_view name);
Result<std::string> req_string(const Value* v, const Value& parent, std::string_view name);

/// "missing field `NAME`" at the end of `parent`.
Error missing_field(const Value& parent, std::string_view name);

}  // namespace json_strict
