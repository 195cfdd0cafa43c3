#pragma once

// Reading the JSON answers of outside APIs: numbers are kept as their text,
// so no crafted number is ever converted, and absent or mistyped fields read
// as nothing.

#include <rapidjson/document.h>

#include <string>

namespace lumenor::companion {

using Json = rapidjson::Value;

// The document; HasParseError() tells whether the text was JSON.
inline rapidjson::Document read_outside_json(const std::string& text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  return document;
}

// The field of an object, or nothing.
inline const Json* member(const Json* object, const char* name) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  auto found = object->FindMember(name);
  return found == object->MemberEnd() ? nullptr : &found->value;
}

// A text (or a number's text), or "".
inline std::string string_of(const Json* value) {
  if (value == nullptr || !value->IsString()) return {};
  return std::string(value->GetString(), value->GetStringLength());
}

}  // namespace lumenor::companion
