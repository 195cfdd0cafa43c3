#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumenor {

// A failure: the message of the underlying cause, wrapped in context messages.
// chain.front() is the outermost context; chain.back() is the root cause.
struct Failure {
  std::vector<std::string> chain;

  static Failure of(std::string message) { return Failure{{std::move(message)}}; }

  // Wraps this failure in one more context message.
  Failure context(std::string message) && {
    chain.insert(chain.begin(), std::move(message));
    return std::move(*this);
  }

  // The text put into a response: the outermost message only.
  const std::string& outermost() const { return chain.front(); }

  // Every message, outermost first, joined by ": ".
  std::string full() const {
    std::string text;
    for (const auto& part : chain) {
      if (!text.empty()) text += ": ";
      text += part;
    }
    return text;
  }
};

// Either a value or a failure.
template <class T>
class Outcome {
 public:
  Outcome(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : data_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Failure& failure() & { return std::get<1>(data_); }
  const Failure& failure() const& { return std::get<1>(data_); }
  Failure&& failure() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Failure> data_;
};

struct Unit {};

}  // namespace lumenor
