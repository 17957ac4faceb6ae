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

[[noreturn]] inline void ThrowConversion(const char* why) {
  throw std::runtime_error(why);
}

// Converts between arithmetic types; throws std::runtime_error when the value would change. As
// the library does: a negative number becomes no unsigned type and no bool; a positive floating
// point number is true, an integer must be 0 or 1 to be a bool; an integer becomes a floating
// point number only within 2^53 - 1; a floating point number becomes an integer only when it is
// a whole number within the target's range; floating point numbers convert to one another
// without a check (1e300 as a float is infinity).
template <typename From, typename To>
inline To ConvertNumber(From from) {
  if constexpr (std::is_signed_v<From> && !std::is_signed_v<To>) {
    // bool counts as unsigned
    if (from < From(0)) {
      ThrowConversion("Value is negative and can't be converted to unsigned");
    }
  }
  if constexpr (std::is_same_v<To, bool>) {
    if constexpr (std::is_integral_v<From>) {
      if (from != From(0) && from != From(1)) {
        ThrowConversion("Implicit casting to bool is not allowed");
      }
    }
    return from != From(0);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    // lowest() is exact in floating point; max() may round up to 2^digits, which is exact too
    if (!std::isfinite(from) || std::trunc(from) != from ||
        from < static_cast<From>(std::numeric_limits<To>::lowest()) ||
        from >= std::ldexp(From(1), std::numeric_limits<To>::digits)) {
      ThrowConversion("Invalid floating point to integer conversion");
    }
    return static_cast<To>(from);
  } else if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    if constexpr (std::is_signed_v<From> && std::is_signed_v<To> && sizeof(To) < sizeof(From)) {
      if (from < static_cast<From>(std::numeric_limits<To>::lowest())) {
        ThrowConversion("Value outside the lovest numerical limit.");
      }
    }
    // `from` is not negative here, or the target is signed and the value above its lowest
    if (from > From(0) &&
        static_cast<uint64_t>(from) > static_cast<uint64_t>(std::numeric_limits<To>::max())) {
      ThrowConversion("Value outside the max numerical limit.");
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
      throw std::runtime_error(
          StrCat("Loss of precision when converting a large integer number to floating point:",
                 std::to_string(from)));
    }
    return static_cast<To>(from);
  } else {
    // floating point to floating point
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

// Whether two numbers count as equal in a script or a Switch: they differ by no more than the
// float epsilon (so 0.1 + 0.2 equals 0.3; infinity equals nothing, not even itself).
inline bool NumbersEqual(double a, double b) {
  return std::abs(a - b) <= static_cast<double>(std::numeric_limits<float>::epsilon());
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

  // The same, failing with the reason when there is no conversion between the types or a text is
  // no number; as in the library, an empty value and a number that does not fit the type (out
  // of range, not whole, a negative number as an unsigned or a bool, an integer other than 0 and
  // 1 as a bool, an integer beyond 2^53 - 1 as a floating point number) throw
  // std::runtime_error.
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
  } else if constexpr (std::is_enum_v<T>) {
    // an enum is read as an int, as the library does: a number beyond int is an error; an int
    // beyond a narrower underlying type is converted to that type, as the library converts it
    auto as_int = convert<int>();
    if (!as_int) {
      return nonstd::make_unexpected(as_int.error());
    }
    return static_cast<T>(as_int.value());
  } else if constexpr (std::is_arithmetic_v<T>) {
    // a number that does not fit throws; a text that is no number, or a text read as a bool,
    // is an error value
    if (held == typeid(int64_t)) {
      return details::ConvertNumber<int64_t, T>(*std::any_cast<int64_t>(&any_));
    }
    if (held == typeid(uint64_t)) {
      return details::ConvertNumber<uint64_t, T>(*std::any_cast<uint64_t>(&any_));
    }
    if (held == typeid(double)) {
      return details::ConvertNumber<double, T>(*std::any_cast<double>(&any_));
    }
    if constexpr (!std::is_same_v<T, bool>) {
      if (held == typeid(std::string)) {
        return details::LeadingNumber<T>(*std::any_cast<std::string>(&any_));
      }
    }
    return nonstd::make_unexpected(errorMsg(typeid(T)));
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
    throw std::runtime_error("Any::cast failed because it is empty");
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
