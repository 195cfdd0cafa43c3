#include "models/json_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/memory.h"
#include "text/utf8.h"

namespace lumenor::json {
namespace {

// A byte stream over NUL-terminated text. Unlike rapidjson::StringStream it is
// not copied by the parser while a token is read, so Tell() inside a handler
// is the offset just past the token being reported. The Put side serves
// in-situ parsing: each string is decoded in place over its own source bytes,
// which are always at or behind the read position.
class OffsetStream {
 public:
  using Ch = char;
  // `end` is the text's terminating NUL.
  OffsetStream(char* text, char* end) : head_(text), at_(text), end_(end) {}
  Ch Peek() const { return *at_; }
  Ch Take() { return *at_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(at_ - head_); }
  Ch* PutBegin() { return out_ = at_; }
  void Put(Ch c) { *out_++ = c; }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(out_ - begin); }

  // Takes the run of string bytes that need no decoding (up to a quote, a
  // backslash or a control byte), eight at a time, moving it down to the
  // write position once an escape has shortened the string.
  void take_plain_run() {
    char* run_end = at_;
    while (end_ - run_end >= 8) {
      std::uint64_t word;
      std::memcpy(&word, run_end, sizeof word);
      if (has_special_byte(word)) break;
      run_end += 8;
    }
    while (!is_special_byte(static_cast<unsigned char>(*run_end))) ++run_end;
    const auto length = static_cast<std::size_t>(run_end - at_);
    if (out_ != at_) std::memmove(out_, at_, length);
    out_ += length;
    at_ = run_end;
  }

 private:
  static constexpr bool is_special_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
  static constexpr bool has_special_byte(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return (has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | ((word - kOnes * 0x20) & ~word & kHighs)) != 0;
  }

  char* head_;
  char* at_;
  char* end_;
  char* out_ = nullptr;
};

}  // namespace
}  // namespace lumenor::json

// RapidJSON scans plain string bytes in bulk only for its own string streams;
// this gives the same bulk scan to the stream above.
template <>
template <>
void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::ScanCopyUnescapedString(
    lumenor::json::OffsetStream& in, lumenor::json::OffsetStream&) {
  in.take_plain_run();
}

namespace lumenor::json {
namespace {

// RapidJSON decodes an unpaired low surrogate escape such as "\udc00" into the
// bytes ED B0..BF xx, which are not UTF-8 (ED is never a continuation byte).
// No record may hold them: its JSON could not be read back.
bool has_lone_surrogate(const char* s, std::size_t length) {
  const char* end = s + length;
  for (const void* found = std::memchr(s, 0xED, length); found != nullptr;) {
    const char* at = static_cast<const char*>(found);
    if (at + 1 < end && static_cast<unsigned char>(at[1]) >= 0xA0) return true;
    found = std::memchr(at + 1, 0xED, static_cast<std::size_t>(end - at - 1));
  }
  return false;
}

// A number's text, which the parser has already checked against JSON's
// grammar, as an exact integer or as the nearest double; absent when the
// value lies outside what a double holds.
std::optional<Token> number_token(std::string_view text) {
  Token token;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      token.kind = TokenKind::Int;
      if (std::from_chars(first, last, token.integer).ec == std::errc()) return token;
    } else {
      token.kind = TokenKind::Uint;
      if (std::from_chars(first, last, token.unsigned_integer).ec == std::errc()) return token;
    }
  }
  token.kind = TokenKind::Double;
  if (std::from_chars(first, last, token.number).ec != std::errc()) return std::nullopt;
  return token;
}

// Receives parse events and appends them to a tape; Begin tokens learn the
// index of their End token when it arrives.
class TapeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TapeBuilder> {
 public:
  explicit TapeBuilder(Tape& tape) : tape_(tape) {}

  void set_offset_source(const OffsetStream* stream) { stream_ = stream; }
  // In-situ parsing: strings arrive already decoded inside tape.strings, so
  // tokens point at them there instead of appending a copy.
  void set_insitu_buffer(const char* buffer) { insitu_ = buffer; }

  bool Null() { return push(TokenKind::Null); }
  bool Bool(bool b) {
    push(TokenKind::Bool);
    tape_.tokens.back().boolean = b;
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(std::int64_t i) {
    push(TokenKind::Int);
    tape_.tokens.back().integer = i;
    return true;
  }
  bool Uint64(std::uint64_t u) {
    push(TokenKind::Uint);
    tape_.tokens.back().unsigned_integer = u;
    return true;
  }
  bool Double(double d) {
    push(TokenKind::Double);
    tape_.tokens.back().number = d;
    return true;
  }
  // Numbers arrive as text (only from parse, which parses in place) and are
  // converted here. The parser's pointer is not used: the number's bytes are
  // the `length` bytes just behind the read position, untouched in the buffer.
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const std::size_t start = stream_->Tell() - length;
    auto token = number_token(std::string_view(insitu_ + start, length));
    if (!token) return stop("number out of range", start);
    token->offset = stream_->Tell();
    tape_.tokens.push_back(*token);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType length, bool) { return text(TokenKind::String, s, length); }
  bool Key(const char* s, rapidjson::SizeType length, bool) { return text(TokenKind::Key, s, length); }
  bool StartObject() { return open(TokenKind::BeginObject); }
  bool EndObject(rapidjson::SizeType) { return close(TokenKind::EndObject); }
  bool StartArray() { return open(TokenKind::BeginArray); }
  bool EndArray(rapidjson::SizeType) { return close(TokenKind::EndArray); }

  // Why the builder stopped the parse, and the index of the byte it names.
  const std::string& stop_reason() const { return stop_reason_; }
  std::size_t stop_at() const { return stop_at_; }

 private:
  bool stop(std::string reason, std::size_t at) {
    stop_reason_ = std::move(reason);
    stop_at_ = at;
    return false;
  }
  // `pending` counts bytes of the token the parser has not yet taken.
  bool push(TokenKind kind, std::size_t pending = 0) {
    Token token;
    token.kind = kind;
    token.offset = stream_ ? stream_->Tell() + pending : kNoOffset;
    tape_.tokens.push_back(token);
    return true;
  }
  bool text(TokenKind kind, const char* s, rapidjson::SizeType length) {
    if (has_lone_surrogate(s, length)) {
      return stop("lone surrogate in string", stream_ ? last_byte(stream_->Tell()) : kNoOffset);
    }
    push(kind);
    auto& token = tape_.tokens.back();
    token.text.length = length;
    if (insitu_ != nullptr) {
      token.text.start = static_cast<std::size_t>(s - insitu_);
    } else {
      token.text.start = tape_.strings.size();
      tape_.strings.append(s, length);
    }
    return true;
  }
  // The parser reports a bracket before it takes it from the stream.
  bool open(TokenKind kind) {
    open_.push_back(tape_.tokens.size());
    return push(kind, 1);
  }
  bool close(TokenKind kind) {
    push(kind, 1);
    tape_.tokens[open_.back()].end = tape_.tokens.size() - 1;
    open_.pop_back();
    return true;
  }

  Tape& tape_;
  const OffsetStream* stream_ = nullptr;
  const char* insitu_ = nullptr;
  std::vector<std::size_t> open_;
  std::string stop_reason_;
  std::size_t stop_at_ = kNoOffset;
};

std::string token_description(const Cursor& in, const Token& token) {
  switch (token.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return std::string("boolean `") + (token.boolean ? "true" : "false") + "`";
    case TokenKind::Int: return "integer `" + std::to_string(token.integer) + "`";
    case TokenKind::Uint: return "integer `" + std::to_string(token.unsigned_integer) + "`";
    case TokenKind::Double: {
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, token.number);
      return "floating point `" + std::string(buffer, result.ptr) + "`";
    }
    case TokenKind::String:
    case TokenKind::Key: return "string \"" + std::string(in.text(token)) + "\"";
    case TokenKind::BeginObject:
    case TokenKind::EndObject: return "map";
    case TokenKind::BeginArray:
    case TokenKind::EndArray: return "sequence";
  }
  return "value";
}

}  // namespace

const Token& Cursor::peek() const {
  if (pos_ >= tape_.tokens.size()) throw ReadError("EOF while parsing a value", last_offset());
  return tape_.tokens[pos_];
}

const Token& Cursor::next() {
  const Token& token = peek();
  ++pos_;
  return token;
}

void Cursor::skip_value() {
  const Token& token = next();
  if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) pos_ = token.end + 1;
}

void Cursor::release_read() {
  if (consumed_ == nullptr || pos_ == 0) return;
  // Strings of later tokens lie after the last token read; that token itself
  // stays whole for last_offset().
  const std::size_t strings_end = std::min(tape_.tokens[pos_ - 1].offset, consumed_->strings.size());
  if (strings_end > released_strings_) {
    platform::discard_pages(consumed_->strings.data() + released_strings_, strings_end - released_strings_);
    released_strings_ = strings_end;
  }
  const std::size_t tokens_end = pos_ - 1;
  if (tokens_end > released_tokens_) {
    platform::discard_pages(consumed_->tokens.data() + released_tokens_, (tokens_end - released_tokens_) * sizeof(Token));
    released_tokens_ = tokens_end;
  }
}

void Cursor::invalid_type(const Token& got, std::string_view expected) const {
  fail("invalid type: " + token_description(*this, got) + ", expected " + std::string(expected), got);
}

namespace {

// Parses the NUL-terminated text in tape.strings, `size` bytes, in place.
rapidjson::ParseResult parse_into(Tape& tape, std::size_t size, bool validate_utf8, TapeBuilder& builder) {
  tape.tokens.reserve(size / 64 + 16);
  platform::prefer_large_pages(tape.tokens.data(), tape.tokens.capacity() * sizeof(Token));
  OffsetStream stream(tape.strings.data(), tape.strings.data() + size);
  builder.set_offset_source(&stream);
  builder.set_insitu_buffer(tape.strings.data());
  rapidjson::Reader reader;
  // Numbers are kept as text and converted exactly by the builder: RapidJSON's
  // own decimal conversion misreads, or crashes on, crafted long numbers.
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  return validate_utf8 ? reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, builder)
                       : reader.Parse<kFlags>(stream, builder);
}

}  // namespace

Outcome<Tape> parse(std::string_view text) {
  Tape tape;
  // The parser needs a NUL-terminated buffer. It decodes strings in place
  // there, so that buffer becomes the tape's string store and the text is
  // copied once. An embedded NUL ends the text, which then reports the
  // trailing bytes as an error; it is looked for before decoding writes NULs.
  // The UTF-8 check takes a whole multi-byte sequence before judging it, so a
  // lead byte just before the end reads up to three bytes past it: padding.
  const std::size_t text_end = std::min(text.find('\0'), text.size());
  tape.strings.reserve(text.size() + 3);
  tape.strings.assign(text);
  tape.strings.append(3, '\0');
  TapeBuilder builder(tape);
  // One pass over the bytes, ASCII eight at a time, is several times faster
  // than RapidJSON's check of every character; only a text that fails it is
  // parsed with that check, which finds the position to report.
  const rapidjson::ParseResult result = parse_into(tape, text.size(), !is_valid_utf8(text), builder);
  if (result.Code() == rapidjson::kParseErrorTermination) {
    return Failure::of(describe(text, builder.stop_reason(), builder.stop_at()));
  }
  if (!result) {
    std::string message = rapidjson::GetParseError_En(result.Code());
    if (!message.empty() && message.back() == '.') message.pop_back();
    return Failure::of(describe(text, message, result.Offset()));
  }
  if (text_end != text.size()) return Failure::of(describe(text, "trailing characters", text_end));
  return tape;
}

std::optional<Tape> parse_in_place(std::string text) {
  // Text that is not UTF-8 is read with RapidJSON's check, which needs the
  // padding of a copy.
  if (!is_valid_utf8(text)) {
    auto tape = parse(text);
    if (!tape) return std::nullopt;
    return std::move(*tape);
  }
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const std::size_t size = text.size();
  Tape tape;
  tape.strings = std::move(text);
  TapeBuilder builder(tape);
  if (!parse_into(tape, size, false, builder)) return std::nullopt;
  return tape;
}

Tape tape_of(const rapidjson::Value& value) {
  Tape tape;
  TapeBuilder builder(tape);
  if (!value.Accept(builder)) throw ReadError("lone surrogate in string", kNoOffset);
  return tape;
}

std::string describe(std::string_view text, const std::string& message, std::size_t at) {
  if (at == kNoOffset) return message;
  if (at > text.size()) at = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::string read_string(Cursor& in) {
  const Token& token = in.next();
  if (token.kind != TokenKind::String) in.invalid_type(token, "a string");
  return std::string(in.text(token));
}

bool read_bool(Cursor& in) {
  const Token& token = in.next();
  if (token.kind != TokenKind::Bool) in.invalid_type(token, "a boolean");
  return token.boolean;
}

std::uint64_t read_u64(Cursor& in) {
  const Token& token = in.next();
  if (token.kind == TokenKind::Uint) return token.unsigned_integer;
  if (token.kind == TokenKind::Int) {
    if (token.integer >= 0) return static_cast<std::uint64_t>(token.integer);
    in.fail("invalid value: integer `" + std::to_string(token.integer) + "`, expected u64", token);
  }
  in.invalid_type(token, "u64");
}

std::uint32_t read_u32(Cursor& in) {
  const Token& token = in.next();
  if (token.kind == TokenKind::Uint && token.unsigned_integer <= 0xFFFF'FFFFu) {
    return static_cast<std::uint32_t>(token.unsigned_integer);
  }
  if (token.kind == TokenKind::Int && token.integer >= 0 && token.integer <= 0xFFFF'FFFF) {
    return static_cast<std::uint32_t>(token.integer);
  }
  if (token.kind == TokenKind::Uint) {
    in.fail("invalid value: integer `" + std::to_string(token.unsigned_integer) + "`, expected u32", token);
  }
  if (token.kind == TokenKind::Int) {
    in.fail("invalid value: integer `" + std::to_string(token.integer) + "`, expected u32", token);
  }
  in.invalid_type(token, "u32");
}

float read_f32(Cursor& in) {
  const Token& token = in.next();
  switch (token.kind) {
    case TokenKind::Double:
      // Halfway between the largest float and the next power of two rounds to infinity.
      if (std::abs(token.number) >= 0x1.ffffffp+127) {
        in.fail("invalid value: " + token_description(in, token) + ", expected f32", token);
      }
      return static_cast<float>(token.number);
    case TokenKind::Int: return static_cast<float>(token.integer);
    case TokenKind::Uint: return static_cast<float>(token.unsigned_integer);
    default: in.invalid_type(token, "f32");
  }
}

Timestamp read_timestamp(Cursor& in) {
  const Token& token = in.next();
  if (token.kind != TokenKind::String) in.invalid_type(token, "an RFC 3339 formatted date and time string");
  auto parsed = parse_rfc3339(in.text(token));
  if (!parsed) in.fail("invalid RFC 3339 date and time `" + std::string(in.text(token)) + "`", token);
  return *parsed;
}

std::vector<std::string> read_string_list(Cursor& in) {
  std::vector<std::string> items;
  in.array("a sequence", [&] { items.push_back(read_string(in)); });
  return items;
}

int FieldSet::claim(Cursor& in, std::string_view key, const Token& at) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) {
      if (seen_[i]) in.fail("duplicate field `" + std::string(key) + "`", at);
      seen_[i] = true;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void FieldSet::require(std::size_t index, std::size_t offset) const {
  if (!seen_[index]) throw ReadError("missing field `" + std::string(names_[index]) + "`", offset);
}

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Keep the number visibly a float: "1" is written "1.0".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace lumenor::json
