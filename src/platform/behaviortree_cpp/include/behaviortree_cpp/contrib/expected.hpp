// A small expected<T, E>: a value or the error that explains why there is none.
// Same names as the expected-lite library (nonstd::expected, nonstd::make_unexpected,
// nonstd::bad_expected_access) for the subset the behavior tree API uses.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nonstd {
namespace expected_lite {

// Marks a value as an error, so that expected<T, E> can tell the two apart even when T and E are
// the same type, as in expected<std::string, std::string>.
template <typename E>
class unexpected_type {
 public:
  explicit unexpected_type(const E& error) : error_(error) {}
  explicit unexpected_type(E&& error) : error_(std::move(error)) {}
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  unexpected_type(const unexpected_type<G>& other) : error_(other.value()) {}

  const E& value() const& { return error_; }
  E& value() & { return error_; }
  E&& value() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

// The decay stores a copy rather than a reference. A string literal decays to const char*, so only
// the pointer is held until an expected whose E is std::string converts it.
template <typename E>
unexpected_type<std::decay_t<E>> make_unexpected(E&& error) {
  return unexpected_type<std::decay_t<E>>(std::forward<E>(error));
}

template <typename E>
class bad_expected_access;

// Base shared by every E, so a handler can catch the exception without naming the error type. It
// has to precede the general template, which derives from it.
template <>
class bad_expected_access<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad_expected_access"; }
};

// Thrown by value() when there is no value. As in the library, what() is only
// "bad_expected_access": the reason is in error(), so code that wants it logged reads the error
// before taking the value.
template <typename E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <typename T>
struct is_unexpected : std::false_type {};
template <typename E>
struct is_unexpected<unexpected_type<E>> : std::true_type {};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Holds a default-constructed T, not an error.
  expected() : data_(std::in_place_index<0>) {}
  expected(const expected&) = default;
  expected(expected&&) = default;
  expected& operator=(const expected&) = default;
  expected& operator=(expected&&) = default;

  // Implicit, so a function can simply return a T. The exclusions keep this greedy overload from
  // capturing a non-const expected meant for the copy constructor, or an unexpected_type that T
  // could also be built from.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, expected> &&
                                        !is_unexpected<std::decay_t<U>>::value &&
                                        !std::is_same_v<std::decay_t<U>, std::in_place_t>>>
  expected(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  expected(const unexpected_type<G>& error) : data_(std::in_place_index<1>, error.value()) {}

  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  expected(unexpected_type<G>&& error) : data_(std::in_place_index<1>, std::move(error).value()) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  // Tells whether a value is present, not what it is: an expected<bool, E> holding false still
  // tests true.
  explicit operator bool() const noexcept { return has_value(); }

  const T& value() const& {
    check();
    return std::get<0>(data_);
  }
  T& value() & {
    check();
    return std::get<0>(data_);
  }
  T&& value() && {
    check();
    return std::move(std::get<0>(data_));
  }

  // With a value inside, std::get throws std::bad_variant_access, so test has_value() first.
  const E& error() const& { return std::get<1>(data_); }
  E& error() & { return std::get<1>(data_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Skips check(): without a value this throws std::bad_variant_access, which doesn't carry the
  // error as value()'s exception does.
  const T& operator*() const& { return std::get<0>(data_); }
  T& operator*() & { return std::get<0>(data_); }
  const T* operator->() const { return &std::get<0>(data_); }
  T* operator->() { return &std::get<0>(data_); }

 private:
  // The error is copied into the exception, which therefore stays valid after this object is gone.
  void check() const {
    if (!has_value()) {
      throw bad_expected_access<E>(std::get<1>(data_));
    }
  }

  // Index 0 is the value and 1 the error. Access goes by index because access by type would not
  // compile when T and E are the same.
  std::variant<T, E> data_;
};

}  // namespace expected_lite

using expected_lite::bad_expected_access;
using expected_lite::expected;
using expected_lite::make_unexpected;
using expected_lite::unexpected_type;

}  // namespace nonstd
