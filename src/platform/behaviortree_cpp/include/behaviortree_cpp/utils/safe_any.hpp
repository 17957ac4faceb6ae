// BT::Any: a value of any copyable type that converts numbers only where no information is
// lost. Integers are kept as int64_t (uint64_t for unsigned 64-bit types), floating point
// numbers as double and texts as std::string; type() keeps the type that was stored.
#pragma once

#include <any>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "behaviortree_cpp/contrib/expected.hpp"
#include "behaviortree_cpp/utils/demangle_util.h"
#include "behaviortree_cpp/utils/strcat.hpp"

namespace BT {

namespace details {

template <typename T>
using IsStoredAsInt64 =
    std::integral_constant<bool, (std::is_integral_v<T> ||
                                  std::is_enum_v<T>)&&!(std::is_unsigned_v<T> && sizeof(T) == 8)>;

// Integers beyond this magnitude have no exact floating point value of their own.
constexpr int64_t kMaxExactInteger = (int64_t(1) << 53) - 1;

// Converts between arithmetic types, failing when the value would change. As the library does,
// a floating point number is true when it is not zero, an integer becomes a floating point number
// only within 2^53 - 1, and a floating point number that is no integer of the target type (not
// whole, not finite or out of range) throws instead of failing.
template <typename From, typename To>
inline nonstd::expected<To, std::string> ConvertNumber(From from) {
  if constexpr (std::is_same_v<To, bool> && std::is_floating_point_v<From>) {
    return from != From(0);
  } else if constexpr (std::is_same_v<To, bool>) {
    if (from != From(0) && from != From(1)) {
      return nonstd::make_unexpected(std::string("Implicit casting to bool is not allowed"));
    }
    return from != From(0);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    // lowest() is exact in floating point; max() may round up to 2^digits, which is exact too
    if (!std::isfinite(from) || std::trunc(from) != from ||
        from < static_cast<From>(std::numeric_limits<To>::lowest()) ||
        from >= std::ldexp(From(1), std::numeric_limits<To>::digits)) {
      throw std::runtime_error("Invalid floating point to integer conversion");
    }
    return static_cast<To>(from);
  } else if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    if constexpr (std::is_signed_v<From>) {
      if (from < 0) {
        if constexpr (std::is_unsigned_v<To>) {
          return nonstd::make_unexpected(
              std::string("Value is negative and can't be converted to unsigned"));
        } else if (static_cast<int64_t>(from) <
                   static_cast<int64_t>(std::numeric_limits<To>::lowest())) {
          return nonstd::make_unexpected(std::string("Value outside the max numerical limit."));
        }
        return static_cast<To>(from);
      }
    }
    if (static_cast<uint64_t>(from) > static_cast<uint64_t>(std::numeric_limits<To>::max())) {
      return nonstd::make_unexpected(std::string("Value outside the max numerical limit."));
    }
    return static_cast<To>(from);
  } else if constexpr (std::is_floating_point_v<To> && std::is_integral_v<From>) {
    bool exact = true;
    if constexpr (std::is_signed_v<From>) {
      exact = static_cast<int64_t>(from) <= kMaxExactInteger &&
              static_cast<int64_t>(from) >= -kMaxExactInteger;
    } else {
      exact = static_cast<uint64_t>(from) <= static_cast<uint64_t>(kMaxExactInteger);
    }
    if (!exact) {
      return nonstd::make_unexpected(
          StrCat("Loss of precision when converting a large integer number to floating point:",
                 std::to_string(from)));
    }
    return static_cast<To>(from);
  } else {
    // floating point to floating point
    if (std::isfinite(from) && (from > static_cast<From>(std::numeric_limits<To>::max()) ||
                                from < static_cast<From>(std::numeric_limits<To>::lowest()))) {
      return nonstd::make_unexpected(std::string("Value outside the max numerical limit."));
    }
    return static_cast<To>(from);
  }
}

// The number at the start of a text, as std::from_chars reads it: no leading space or '+', and
// whatever follows the number is ignored ("12abc" is 12, "1.5" read as an integer is 1).
template <typename T>
inline nonstd::expected<T, std::string> LeadingNumber(const std::string& text) {
  T out{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  (void)ptr;
  if (ec != std::errc()) {
    return nonstd::make_unexpected(std::string("Any failed string to number conversion"));
  }
  return out;
}

std::string NumberToString(int64_t value);
std::string NumberToString(uint64_t value);
std::string NumberToString(double value);

}  // namespace details

class Any {
 public:
  Any() : original_type_(typeid(void)) {}
  ~Any() = default;
  Any(const Any& other) = default;
  Any(Any&& other) noexcept = default;
  Any& operator=(const Any& other) = default;
  Any& operator=(Any&& other) noexcept = default;

  Any(const double& value) : any_(value), original_type_(typeid(double)) {}
  Any(const float& value) : any_(double(value)), original_type_(typeid(float)) {}
  Any(const std::string& text) : any_(text), original_type_(typeid(std::string)) {}
  Any(const char* text) : any_(std::string(text)), original_type_(typeid(std::string)) {}
  Any(std::string_view text) : any_(std::string(text)), original_type_(typeid(std::string)) {}

  // an empty value that still carries its type
  explicit Any(const std::type_index& type) : original_type_(type) {}

  template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  explicit Any(const T& value) : original_type_(typeid(T)) {
    if constexpr (details::IsStoredAsInt64<T>::value) {
      any_ = static_cast<int64_t>(value);
    } else {
      any_ = static_cast<uint64_t>(value);
    }
  }

  template <typename T,
            std::enable_if_t<!std::is_integral_v<T> && !std::is_enum_v<T> &&
                                 !std::is_floating_point_v<T> &&
                                 !std::is_convertible_v<const T&, std::string_view> &&
                                 !std::is_same_v<T, Any> && !std::is_same_v<T, std::type_index>,
                             int> = 0>
  explicit Any(const T& value) : any_(value), original_type_(typeid(T)) {
    static_assert(!std::is_reference_v<T>, "Any can not contain references");
  }

  [[nodiscard]] bool empty() const noexcept { return !any_.has_value(); }

  // the type that was stored (int, float, MyType...)
  [[nodiscard]] const std::type_index& type() const noexcept { return original_type_; }
  // the type actually held (int64_t, uint64_t, double, std::string or the stored type)
  [[nodiscard]] std::type_index castedType() const noexcept { return std::type_index(any_.type()); }

  [[nodiscard]] bool isNumber() const {
    const auto& t = any_.type();
    return t == typeid(int64_t) || t == typeid(uint64_t) || t == typeid(double);
  }
  [[nodiscard]] bool isIntegral() const {
    const auto& t = any_.type();
    return t == typeid(int64_t) || t == typeid(uint64_t);
  }
  [[nodiscard]] bool isString() const { return any_.type() == typeid(std::string); }

  // whether the stored type is T (an int stays an int, though it is held as int64_t)
  template <typename T>
  [[nodiscard]] bool isType() const {
    return original_type_ == typeid(T);
  }

  // Value as T: the exact type, or a conversion that keeps the value. Throws
  // std::runtime_error when empty or when no such conversion exists.
  template <typename T>
  [[nodiscard]] T cast() const {
    auto res = tryCast<T>();
    if (!res) {
      throw std::runtime_error(res.error());
    }
    return std::move(res.value());
  }

  // The same, failing with the reason, except for a floating point number read as an integer
  // type that it does not fit (not whole, not finite or out of range): that throws
  // std::runtime_error, as in the library.
  template <typename T>
  [[nodiscard]] nonstd::expected<T, std::string> tryCast() const;

  // Pointer to the held value when it is held as T exactly, otherwise nullptr.
  template <typename T>
  [[nodiscard]] T* castPtr() {
    return std::any_cast<T>(&any_);
  }
  template <typename T>
  [[nodiscard]] const T* castPtr() const {
    return std::any_cast<T>(&any_);
  }

  /** Writes this value into `dst`, which keeps its stored type: an empty `dst` takes this value
   * as it is; a text goes into a text; a number goes into a number, converted to the kind that
   * `dst` holds (int64_t, uint64_t or double) when the value is kept. Throws std::runtime_error
   * otherwise. The value is not checked against the stored type of `dst`: an int entry may so
   * hold a number that reading it as an int then refuses. */
  void copyInto(Any& dst) const;

  // Same held number converted so that it keeps the given stored type (used when an entry
  // of a fixed type receives a number of another type). Fails when the value would change.
  [[nodiscard]] nonstd::expected<Any, std::string> convertNumberTo(
      const std::type_index& target) const;

 private:
  template <typename T>
  nonstd::expected<T, std::string> convert() const;
  std::string errorMsg(const std::type_index& to) const {
    return StrCat("[Any::convert]: no known safe conversion between [", demangle(original_type_),
                  "] and [", demangle(to), "]");
  }

  std::any any_;
  std::type_index original_type_;
};

template <typename T>
inline nonstd::expected<T, std::string> Any::convert() const {
  const auto& held = any_.type();
  if constexpr (std::is_same_v<T, std::string>) {
    if (held == typeid(int64_t)) {
      return details::NumberToString(*std::any_cast<int64_t>(&any_));
    }
    if (held == typeid(uint64_t)) {
      return details::NumberToString(*std::any_cast<uint64_t>(&any_));
    }
    if (held == typeid(double)) {
      return details::NumberToString(*std::any_cast<double>(&any_));
    }
    return nonstd::make_unexpected(errorMsg(typeid(T)));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    using Target = std::conditional_t<std::is_enum_v<T>, int64_t, T>;
    // the error text is built only when it is needed: this runs at every port read
    nonstd::expected<Target, std::string> res = nonstd::make_unexpected(std::string());
    if (held == typeid(int64_t)) {
      res = details::ConvertNumber<int64_t, Target>(*std::any_cast<int64_t>(&any_));
    } else if (held == typeid(uint64_t)) {
      res = details::ConvertNumber<uint64_t, Target>(*std::any_cast<uint64_t>(&any_));
    } else if (held == typeid(double)) {
      res = details::ConvertNumber<double, Target>(*std::any_cast<double>(&any_));
    } else if (held == typeid(std::string)) {
      // a text is read as a number (not as a bool): its leading number
      if constexpr (!std::is_same_v<Target, bool>) {
        res = details::LeadingNumber<Target>(*std::any_cast<std::string>(&any_));
      }
    }
    if (!res) {
      return nonstd::make_unexpected(res.error().empty() ? errorMsg(typeid(T)) : res.error());
    }
    return static_cast<T>(res.value());
  } else {
    return nonstd::make_unexpected(errorMsg(typeid(T)));
  }
}

inline void Any::copyInto(Any& dst) const {
  if (dst.empty()) {
    dst = *this;
    return;
  }
  const std::type_index dst_held = dst.castedType();
  if (castedType() == dst_held || (isString() && dst.isString())) {
    dst.any_ = any_;
    return;
  }
  if (isNumber() && dst.isNumber()) {
    if (dst_held == typeid(int64_t)) {
      dst.any_ = cast<int64_t>();
    } else if (dst_held == typeid(uint64_t)) {
      dst.any_ = cast<uint64_t>();
    } else {
      dst.any_ = cast<double>();
    }
    return;
  }
  throw std::runtime_error("Any::copyInto fails");
}

template <typename T>
inline nonstd::expected<T, std::string> Any::tryCast() const {
  static_assert(!std::is_reference_v<T>,
                "Any::cast uses value semantic, can not cast to reference");
  if (any_.has_value() == false) {
    return nonstd::make_unexpected(std::string("Any::cast failed because it is empty"));
  }
  if constexpr (std::is_same_v<T, Any>) {
    return *this;
  } else {
    if (const T* ptr = std::any_cast<T>(&any_)) {
      return *ptr;
    }
    return convert<T>();
  }
}

}  // namespace BT
