// A value with a "present" flag. An absent value reads as the type's default (an empty text for
// strings), which is what every caller of principal names relies on.
//
// Threads: a plain value; one writer at a time.
#pragma once

#include <utility>

template <class T>
class QOROptionalProperty {
 public:
  QOROptionalProperty() = default;
  QOROptionalProperty(T value) : value_(std::move(value)), present_(true) {}  // NOLINT: implicit by design

  bool isPresent() const { return present_; }
  // The value, or T() when absent.
  const T& get() const { return value_; }
  void set(T value) {
    value_ = std::move(value);
    present_ = true;
  }
  void reset() {
    value_ = T();
    present_ = false;
  }

  // Two optional values are equal when both are absent, or both present with equal values.
  bool operator==(const QOROptionalProperty& o) const {
    return present_ == o.present_ && (!present_ || value_ == o.value_);
  }
  bool operator!=(const QOROptionalProperty& o) const { return !(*this == o); }

 private:
  T value_{};
  bool present_ = false;
};
