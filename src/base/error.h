#pragma once

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

// An error is a value that carries one fixed text, or none for success. The text is a
// string literal that lives for the whole run, so an Error is as cheap to copy as a pointer.
// Each text is declared once as a named constant next to the code that raises it.
class Error {
 public:
  constexpr Error() = default;
  constexpr explicit Error(const char* text) : text_(text) {}

  // True when this is a failure.
  constexpr explicit operator bool() const { return text_ != nullptr; }
  constexpr std::string_view text() const { return text_ ? std::string_view(text_) : ""; }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.text_ == b.text_) return true;
    if (!a.text_ || !b.text_) return false;
    return std::strcmp(a.text_, b.text_) == 0;
  }

 private:
  const char* text_ = nullptr;
};

// A value or an error. A failed Result holds no value.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(error) {}         // NOLINT: implicit by design

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
