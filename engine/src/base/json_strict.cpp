/*
 * Parses JSON text with nlohmann's SAX parser into a tree of Values and gives every value the line
 * and column just after it. TrackingIterator feeds the bytes and moves a shared Tracker forward,
 * and TreeBuilder reads that Tracker in each callback. TreeBuilder fills the tree through a stack
 * of open containers and turns nlohmann's parse errors into its own messages, which never quote
 * the input. parse() then corrects for NUL bytes, which the lexer takes as the end of the text.
 * The record readers (read_struct, unit_variant, opt_*, req_*) turn the tree into typed fields and
 * raise Data errors placed at the end of the offending value.
 */
#include "base/json_strict.h"

#include "base/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

namespace json_strict {
namespace {

// Where the parser stands in the text. The iterator below moves it forward
// as nlohmann's lexer pulls bytes, so every SAX event knows its position.
struct Tracker {
  // The whole input; the iterators index into it, so it must outlive the parse.
  std::string_view text;
  // Count of bytes the lexer has stepped past; it equals text.size() once the lexer has read to
  // the end.
  std::size_t offset = 0;
  Position pos;
  Position prev;  // position before the last byte read

  // Called once per byte consumed. A line feed starts a new line at column 0, and every other byte
  // adds one column, so a multi-byte UTF-8 character counts as several columns.
  void advance() {
    prev = pos;
    if (text[offset] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
    ++offset;
  }
};

// An input iterator over the Tracker's text. Every increment of any copy advances the shared
// Tracker, so the Tracker counts all bytes the lexer stepped past.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(Tracker* t, std::size_t i) : t_(t), i_(i) {}
  // Valid only while i_ is below the text size.
  const char& operator*() const { return t_->text[i_]; }
  TrackingIterator& operator++() {
    ++i_;
    t_->advance();
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares only indexes, so TrackingIterator(&t, text.size()) serves as the end for any copy.
  bool operator==(const TrackingIterator& o) const { return i_ == o.i_; }
  bool operator!=(const TrackingIterator& o) const { return i_ != o.i_; }

 private:
  Tracker* t_ = nullptr;
  std::size_t i_ = 0;
};

// Bytes that can occur in a JSON number; used to tell whether the text ended in the middle of one.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// nlohmann SAX handler: each callback returns true to go on or false to stop the parse. Scalars
// are stored through slot(), and containers are pushed onto stack_ until their closing bracket.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(Tracker& t) : t_(t) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Integer;
    v.integer = n;
    return put_number(std::move(v));
  }
  // Unsigned is used only above int64's maximum: 9223372036854775807 stays Integer, and
  // 9223372036854775808 becomes Unsigned.
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v.kind = Value::Kind::Integer;
      v.integer = static_cast<std::int64_t>(n);
    } else {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_integer = n;
    }
    return put_number(std::move(v));
  }
  // nlohmann's copy of the number's text is ignored; only the double is kept.
  bool number_float(json::number_float_t f, const std::string&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.floating = f;
    return put_number(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return put(std::move(v));
  }
  // JSON text never produces binary values, so this is rejected as a syntax error rather than
  // stored.
  bool binary(json::binary_t&) { return fail_syntax("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Appends a member with an empty value, positioned where the lexer stands just after the key.
  // The next value callback fills members.back().value through slot(). A repeated key is appended
  // again, never merged.
  bool key(std::string& k) {
    Value* obj = stack_.back();
    obj->members.push_back(Member{std::move(k), t_.pos, Value{}});
    return true;
  }
  // Chooses the category and message from the wording of nlohmann's error. at_end is true when the
  // lexer consumed the whole text. cut_literal is true when the last token ends with a proper
  // prefix of a literal, so "[tr" counts as a cut literal and gives Eof.
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // nlohmann's own message quotes the text it read, so only its kind is
    // looked at here and the texts below are our own.
    std::string_view what = ex.what();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    bool at_end = t_.offset >= t_.text.size();
    auto cut_literal = [&] {
      std::string_view tok = last_token;
      for (std::string_view lit : {"true", "false", "null"})
        for (std::size_t k = 1; k < lit.size(); ++k)
          if (tok.ends_with(lit.substr(0, k))) return true;
      return false;
    };
    Category cat = Category::Syntax;
    std::string msg;
    // This suffix means a complete value was followed by more text.
    if (what.ends_with("; expected end of input")) {
      msg = "trailing characters";
    } else if (has("unexpected end of input") || has("missing closing quote") ||
               (at_end && has("invalid literal") && cut_literal()) ||
               (at_end && has("invalid number") && !t_.text.empty() && is_number_char(t_.text.back()))) {
      cat = Category::Eof;
      // For Eof the message names the innermost open container, or a plain value when none is
      // open.
      if (has("missing closing quote")) msg = "EOF while parsing a string";
      else if (stack_.empty()) msg = "EOF while parsing a value";
      else if (stack_.back()->kind == Value::Kind::Object) msg = "EOF while parsing an object";
      else msg = "EOF while parsing a list";
    } else if (has("control character")) {
      msg = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (has("ill-formed UTF-8") || has("surrogate") || has("\\u")) {
      msg = "invalid unicode code point";
    } else if (has("after backslash")) {
      msg = "invalid escape";
    } else if (has("number overflow")) {
      msg = "number out of range";
    } else if (has("parsing object key")) {
      msg = "key must be a string";
    } else if (has("parsing object separator")) {
      msg = "expected `:`";
    } else {
      msg = "expected value";
    }
    // The error is placed where the lexer stopped.
    error_ = Error{cat, std::move(msg), t_.pos.line, t_.pos.column};
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Value& root() { return root_; }

 private:
  // Records a syntax error at the current position and returns false, which ends the SAX parse.
  bool fail_syntax(std::string msg) {
    error_ = Error{Category::Syntax, std::move(msg), t_.pos.line, t_.pos.column};
    return false;
  }

  // Numbers end where the lexer saw a byte that is not part of one; that byte
  // has been read already unless the text ended with the number.
  bool put_number(Value v) {
    // When a number is followed by another byte, the lexer has already read that delimiter, so
    // prev is the point just after the number. In "[12]" the ']' is read at column 4 and prev is
    // column 3, just after "12". When the text ends with the number, nothing extra was read and
    // pos is used.
    bool ended_at_eof = t_.offset == t_.text.size() && !t_.text.empty() && is_number_char(t_.text.back());
    Position at = ended_at_eof ? t_.pos : t_.prev;
    return place(std::move(v), at);
  }
  bool put(Value v) { return place(std::move(v), t_.pos); }

  // The place for the next value: the root when no container is open, a new element of an open
  // array, or the value of the member most recently added by key().
  Value* slot() {
    if (stack_.empty()) {
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.emplace_back();
      return &parent->items.back();
    }
    return &parent->members.back().value;
  }

  // Overwrites the slot completely and then sets its end position.
  bool place(Value v, Position at) {
    Value* s = slot();
    *s = std::move(v);
    s->end = at;
    return true;
  }

  // The depth check comes before the push. With kMaxDepth 128 open containers, the 129th opening
  // fails.
  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail_syntax("recursion limit exceeded");
    Value* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
  // The container's end is the point just after its closing bracket.
  bool close() {
    stack_.back()->end = t_.pos;
    stack_.pop_back();
    return true;
  }

  Tracker& t_;
  Value root_;
  // Open containers. Pointers stay valid: a container's own vector only
  // grows while it is the innermost open one, and its parent's vector does
  // not move while the child is open.
  std::vector<Value*> stack_;
  std::optional<Error> error_;
};

// The position just after text[at].
Position position_after(std::string_view text, std::size_t at) {
  Position p;
  for (std::size_t i = 0; i <= at; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Two names are joined with " or ", as in "`a` or `b`". Any other count uses commas only, as in
// "`a`, `b`, `c`". An empty span gives an empty string.
std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() && names.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

const char* category_word(Category c) {
  switch (c) {
    case Category::Io: return "Io";
    case Category::Syntax: return "Syntax";
    case Category::Data: return "Data";
    case Category::Eof: return "Eof";
  }
  // Reached only for a value outside the enumerators.
  return "Data";
}

std::string Error::to_string() const {
  // Io errors carry no position, so only the message is returned.
  if (category == Category::Io) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Linear search that returns the first match, so later duplicates are never found here.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Result<Value> parse(std::string_view text) {
  Tracker tracker{text};
  TreeBuilder builder(tracker);
  bool ok = false;
  try {
    // The final true makes nlohmann require the end of the input after the value, which produces
    // the "expected end of input" error for trailing text.
    ok = nlohmann::json::sax_parse(TrackingIterator(&tracker, 0), TrackingIterator(&tracker, text.size()), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    // The SAX path reports through parse_error; this is a safety net only.
    ok = false;
  }
  // nlohmann's lexer takes a NUL byte for the end of the text. The text goes
  // on after it: a value that ends there has trailing characters, and a
  // value cut short there is not at the end of the text either.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos && tracker.offset <= nul + 1) {
    Position at = position_after(text, nul);
    if (ok) return std::unexpected(Error{Category::Syntax, "trailing characters", at.line, at.column});
    if (builder.error() && builder.error()->category == Category::Eof)
      return std::unexpected(Error{Category::Syntax, "expected value", at.line, at.column});
  }
  if (!ok) {
    if (builder.error()) return std::unexpected(*builder.error());
    // Covers a failure that recorded no error, such as the exception caught above.
    return std::unexpected(Error{Category::Syntax, "expected value", tracker.pos.line, tracker.pos.column});
  }
  return std::move(builder.root());
}

// Object members are assigned through operator[], so a later duplicate key overwrites an earlier
// one. The recursion is bounded by parse()'s depth cap.
nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Integer: return v.integer;
    case Value::Kind::Unsigned: return v.unsigned_integer;
    case Value::Kind::Float: return v.floating;
    case Value::Kind::String: return v.string;
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : v.items) a.push_back(to_json(item));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  return to_json(*tree);
}

Result<Value> parse_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = files::read(path, max_bytes);
  if (!text) return std::unexpected(Error{Category::Io, text.error().text(), 0, 0});
  return parse(*text);
}

// Integer and Unsigned share the word "integer", so errors do not reveal the internal split.
const char* kind_word(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error data_error(const Value& at, std::string message) {
  return Error{Category::Data, std::move(message), at.end.line, at.end.column};
}

Error invalid_type(const Value& v, std::string_view expected) {
  return data_error(v, fmt::format("invalid type: {}, expected {}", kind_word(v), expected));
}

Error missing_field(const Value& parent, std::string_view name) {
  return data_error(parent, fmt::format("missing field `{}`", name));
}

// out holds one slot per field in field order, and nullptr means the field was not given. In array
// form, too few elements is a Data error. Too many is "trailing characters" at the end of the last
// expected element, or at the array's end when there are no fields. In object form, each member's
// key is searched linearly among fields.
Result<std::vector<const Value*>> read_struct(const Value& v, std::string_view name,
                                              std::span<const std::string_view> fields, Unknown unknown) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.kind == Value::Kind::Array) {
    if (v.items.size() < fields.size())
      return std::unexpected(data_error(
          v, fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(), name, fields.size())));
    if (v.items.size() > fields.size()) {
      // The position is the end of the last expected element, where the
      // extra content starts.
      const Value& last = fields.empty() ? v : v.items[fields.size() - 1];
      return std::unexpected(Error{Category::Syntax, "trailing characters", last.end.line, last.end.column});
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  // Only an array or an object can hold a record; any other kind is an invalid-type error.
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  for (const Member& m : v.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != m.key) ++i;
    if (i == fields.size()) {
      // Unknown and duplicate members are reported just after their key, not at the end of the
      // value.
      if (unknown == Unknown::Reject)
        return std::unexpected(Error{Category::Data, fmt::format("unknown field, expected one of {}", join_names(fields)),
                                     m.key_end.line, m.key_end.column});
      continue;
    }
    if (out[i] != nullptr)
      return std::unexpected(
          Error{Category::Data, fmt::format("duplicate field `{}`", fields[i]), m.key_end.line, m.key_end.column});
    out[i] = &m.value;
  }
  return out;
}

// A string is looked up directly and positioned at its end. For an object, the first key is
// checked first, then its value must be null, and only then is a second member rejected as a
// syntax error at that member's key. An empty object is an invalid type.
Result<std::size_t> unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, Position at) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(
        Error{Category::Data, fmt::format("unknown variant, expected one of {}", join_names(names)), at.line, at.column});
  };
  if (v.kind == Value::Kind::String) return lookup(v.string, v.end);
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, "variant identifier"));
  if (v.members.empty()) return std::unexpected(invalid_type(v, "variant identifier"));
  const Member& m = v.members.front();
  auto idx = lookup(m.key, m.key_end);
  if (!idx) return idx;
  if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
  if (v.members.size() > 1) {
    const Member& extra = v.members[1];
    return std::unexpected(Error{Category::Syntax, "expected value", extra.key_end.line, extra.key_end.column});
  }
  return idx;
}

Result<std::optional<double>> opt_f64(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<double>{};
  switch (v->kind) {
    // Integers convert to double, so magnitudes above 2^53 may be rounded.
    case Value::Kind::Integer: return static_cast<double>(v->integer);
    case Value::Kind::Unsigned: return static_cast<double>(v->unsigned_integer);
    case Value::Kind::Float: return v->floating;
    default: return std::unexpected(invalid_type(*v, "f64"));
  }
}

Result<std::optional<std::int64_t>> opt_i64(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  if (v->kind == Value::Kind::Integer) return v->integer;
  // Unsigned holds only values above int64's maximum, so it is out of range for i64 rather than of
  // the wrong type.
  if (v->kind == Value::Kind::Unsigned) return std::unexpected(data_error(*v, "invalid value: integer, expected i64"));
  return std::unexpected(invalid_type(*v, "i64"));
}

Result<std::optional<std::uint64_t>> opt_u64(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->kind == Value::Kind::Unsigned) return v->unsigned_integer;
  if (v->kind == Value::Kind::Integer) {
    // A negative Integer has no u64 value; any non-negative one converts exactly.
    if (v->integer < 0) return std::unexpected(data_error(*v, "invalid value: integer, expected u64"));
    return static_cast<std::uint64_t>(v->integer);
  }
  return std::unexpected(invalid_type(*v, "u64"));
}

Result<std::optional<bool>> opt_bool(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (v->kind == Value::Kind::Bool) return v->boolean;
  return std::unexpected(invalid_type(*v, "a boolean"));
}

Result<std::optional<std::string>> opt_string(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (v->kind == Value::Kind::String) return v->string;
  return std::unexpected(invalid_type(*v, "a string"));
}

namespace {
// Unlike opt_*, a JSON null here is an invalid-type error and not an absent field. A nullptr is
// "missing field" at the end of parent. After the null check, read returns either an error or an
// engaged optional, so the double dereference is sound.
template <class T, class F>
Result<T> required(const Value* v, const Value& parent, std::string_view name, std::string_view expected, F read) {
  if (v == nullptr) return std::unexpected(missing_field(parent, name));
  if (v->is_null()) return std::unexpected(invalid_type(*v, expected));
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return **r;
}
}  // namespace

// Each req_* passes the expected-type text and the matching opt_* reader to required().
Result<double> req_f64(const Value* v, const Value& parent, std::string_view name) {
  return required<double>(v, parent, name, "f64", opt_f64);
}
Result<std::int64_t> req_i64(const Value* v, const Value& parent, std::string_view name) {
  return required<std::int64_t>(v, parent, name, "i64", opt_i64);
}
Result<std::uint64_t> req_u64(const Value* v, const Value& parent, std::string_view name) {
  return required<std::uint64_t>(v, parent, name, "u64", opt_u64);
}
Result<bool> req_bool(const Value* v, const Value& parent, std::string_view name) {
  return required<bool>(v, parent, name, "a boolean", opt_bool);
}
Result<std::string> req_string(const Value* v, const Value& parent, std::string_view name) {
  return required<std::string>(v, parent, name, "a string", opt_string);
}

}  // namespace json_strict
