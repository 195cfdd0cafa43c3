#pragma once

// Reading and writing the JSON forms of records.
//
// Reading parses the text once into a flat token list that keeps each token's
// byte offset, then the record readers walk that list. Errors therefore name
// the line and column of the offending token, and unknown values are skipped
// without recursion however deeply they nest.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "models/outcome.h"
#include "models/timestamp.h"

namespace lumenor::json {

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

enum class TokenKind : std::uint8_t {
  Null, Bool, Int, Uint, Double, String, Key, BeginObject, EndObject, BeginArray, EndArray
};

struct Token {
  TokenKind kind;
  bool boolean = false;
  std::size_t offset = kNoOffset;  // byte offset just past the token in the source text
  std::size_t end = 0;             // Begin tokens: index of the matching End token
  union {
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double number;
    struct { std::size_t start, length; } text;  // into Tape::strings
  };
  Token() : kind(TokenKind::Null), integer(0) {}
};

struct Tape {
  std::vector<Token> tokens;
  std::string strings;
};

// Thrown by the readers; caught at the entry points and turned into a Failure.
struct ReadError : std::runtime_error {
  std::size_t offset;
  ReadError(const std::string& message, std::size_t at) : std::runtime_error(message), offset(at) {}
};

// Walks a tape. Every read either consumes exactly one whole value or throws.
class Cursor {
 public:
  explicit Cursor(const Tape& tape) : tape_(tape) {}
  // A cursor that may give back the memory of what it has read: see
  // release_read().
  static Cursor consuming(Tape& tape) {
    Cursor cursor(tape);
    cursor.consumed_ = &tape;
    return cursor;
  }

  const Token& peek() const;
  const Token& next();
  bool at_end() const { return pos_ >= tape_.tokens.size(); }
  std::string_view text(const Token& token) const {
    return std::string_view(tape_.strings).substr(token.text.start, token.text.length);
  }
  void skip_value();
  [[noreturn]] void fail(const std::string& message, const Token& at) const { throw ReadError(message, at.offset); }
  [[noreturn]] void invalid_type(const Token& got, std::string_view expected) const;

  // Reads an object, calling on_key(key) with the cursor at the key's value;
  // on_key must consume that value. Duplicate keys are left to the caller.
  template <class OnKey>
  void object(std::string_view expected, OnKey&& on_key) {
    const Token& open = next();
    if (open.kind != TokenKind::BeginObject) invalid_type(open, expected);
    while (peek().kind != TokenKind::EndObject) {
      const Token& key = next();
      on_key(text(key), key);
    }
    next();
  }

  template <class OnItem>
  void array(std::string_view expected, OnItem&& on_item) {
    const Token& open = next();
    if (open.kind != TokenKind::BeginArray) invalid_type(open, expected);
    while (peek().kind != TokenKind::EndArray) on_item();
    next();
  }

  // Offset just past the last token consumed, for errors about a whole object.
  std::size_t last_offset() const { return pos_ == 0 ? kNoOffset : tape_.tokens[pos_ - 1].offset; }

  // On a consuming cursor, gives the memory of the strings and tokens read so
  // far back to the system (a large document's tape then shrinks while the
  // records it becomes grow); nothing read before may be looked at again, but
  // last_offset() still holds. Does nothing on another cursor.
  void release_read();

 private:
  const Tape& tape_;
  std::size_t pos_ = 0;
  Tape* consumed_ = nullptr;
  std::size_t released_strings_ = 0;
  std::size_t released_tokens_ = 0;
};

// Parses JSON text (strict UTF-8, no NaN, any nesting depth) into a tape.
Outcome<Tape> parse(std::string_view text);
// The same for text the tape may take over as its string store, decoded in
// place with no copy; a failure carries no message, since the text it would
// quote is changed.
std::optional<Tape> parse_in_place(std::string text);
// Converts an already parsed value into a tape; errors then carry no position.
// Throws ReadError for a string holding an unpaired surrogate.
Tape tape_of(const rapidjson::Value& value);

// "{message} at line {l} column {c}" naming the byte at index `at` (1-based
// line and column), or the message alone when the position is unknown.
std::string describe(std::string_view text, const std::string& message, std::size_t at);

// The index of the last byte of a token that ends just before `offset`.
inline std::size_t last_byte(std::size_t offset) { return offset == kNoOffset || offset == 0 ? offset : offset - 1; }

// Runs a reader over the whole text and converts every error into a Failure.
template <class T, class ReadFn>
Outcome<T> read_text(std::string_view text, ReadFn&& read) {
  auto tape = parse(text);
  if (!tape) return std::move(tape).failure();
  try {
    Cursor cursor(*tape);
    T value = read(cursor);
    return value;
  } catch (const ReadError& error) {
    return Failure::of(describe(text, error.what(), last_byte(error.offset)));
  }
}

template <class T, class ReadFn>
Outcome<T> read_value(const rapidjson::Value& value, ReadFn&& read) {
  try {
    Tape tape = tape_of(value);
    Cursor cursor(tape);
    T result = read(cursor);
    return result;
  } catch (const ReadError& error) {
    return Failure::of(error.what());
  }
}

// Reads one value with `read`, which must be the whole document.
template <class T>
T read_whole(Cursor& in, T (*read)(Cursor&)) {
  T value = read(in);
  if (!in.at_end()) in.fail("trailing characters", in.peek());
  return value;
}

// Scalar readers.
std::string read_string(Cursor& in);
bool read_bool(Cursor& in);
std::uint64_t read_u64(Cursor& in);
std::uint32_t read_u32(Cursor& in);
float read_f32(Cursor& in);
Timestamp read_timestamp(Cursor& in);
std::vector<std::string> read_string_list(Cursor& in);

template <class T, class ReadFn>
std::optional<T> read_optional(Cursor& in, ReadFn&& read) {
  if (in.peek().kind == TokenKind::Null) {
    in.next();
    return std::nullopt;
  }
  return read(in);
}

// Tracks which fields of an object were seen, for duplicate and missing fields.
class FieldSet {
 public:
  explicit FieldSet(std::initializer_list<std::string_view> names) : names_(names), seen_(names.size(), false) {}
  // Returns the field's index, or -1 for a key that is not a field. Throws on a duplicate.
  int claim(Cursor& in, std::string_view key, const Token& at);
  void require(std::size_t index, std::size_t offset) const;
  bool seen(std::size_t index) const { return seen_[index]; }

 private:
  std::vector<std::string_view> names_;
  std::vector<bool> seen_;
};

// Writers: Pretty (two-space indentation) for files, Compact for request bodies.
using Buffer = rapidjson::StringBuffer;
using CompactWriter = rapidjson::Writer<Buffer>;
using PrettyWriter = rapidjson::PrettyWriter<Buffer>;

template <class W>
void write_string(W& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

template <class W>
void write_key(W& w, std::string_view key) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

// A key with its text, left out altogether when the text is empty: for
// exchange formats whose readers take a missing field for an absent one.
template <class W>
void write_field_unless_empty(W& w, std::string_view key, std::string_view text) {
  if (text.empty()) return;
  write_key(w, key);
  write_string(w, text);
}

// Shortest text that reads back as the same 32-bit float; non-finite as null.
std::string format_f32(float value);

template <class W>
void write_f32(W& w, float value) {
  std::string text = format_f32(value);
  if (text == "null") {
    w.Null();
  } else {
    w.RawValue(text.data(), text.size(), rapidjson::kNumberType);
  }
}

template <class W>
void write_timestamp(W& w, const Timestamp& time) {
  write_string(w, to_rfc3339(time));
}

template <class W>
void write_string_list(W& w, const std::vector<std::string>& items) {
  w.StartArray();
  for (const auto& item : items) write_string(w, item);
  w.EndArray();
}

template <class W, class T, class WriteFn>
void write_optional(W& w, const std::optional<T>& value, WriteFn&& write) {
  if (value) {
    write(w, *value);
  } else {
    w.Null();
  }
}

template <class W>
void set_pretty(W&) {}
template <class Out, class From, class To, class Alloc, unsigned Flags>
void set_pretty(rapidjson::PrettyWriter<Out, From, To, Alloc, Flags>& w) {
  w.SetIndent(' ', 2);
}

// Whole document as text, in either layout.
template <class WriterT, class T, class WriteFn>
std::string to_text(const T& value, WriteFn&& write) {
  Buffer buffer;
  WriterT writer(buffer);
  set_pretty(writer);
  write(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace lumenor::json
