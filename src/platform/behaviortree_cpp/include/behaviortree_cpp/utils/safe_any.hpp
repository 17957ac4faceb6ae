// BT::Any: a value of any copyable type that converts numbers only where no information is
// lost. Integers are kept as int64_t (uint64_t for unsigned 64-bit types), floating point
// numbers as double and texts as std::string; type() keeps the type that was stored.
#pragma once

#include <any>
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

// Converts between arithmetic types, failing when the value would change.
template <typename From, typename To>
inline nonstd::expected<To, std::string> ConvertNumber(From from) {
  if constexpr (std::is_same_v<To, bool>) {
    if (from != From(0) && from != From(1)) {
      return nonstd::make_unexpected(std::string("Implicit casting to bool is not allowed"));
    }
    return from != From(0);
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    if (!std::isfinite(from) || std::trunc(from) != from) {
      return nonstd::make_unexpected(std::string("Floating point truncated"));
    }
    // 2^digits is exact in floating point, while max() may round up to it (int64_t)
    if (from < static_cast<From>(std::numeric_limits<To>::lowest()) ||
        from >= std::ldexp(From(1), std::numeric_limits<To>::digits)) {
      return nonstd::make_unexpected(std::string("Value outside the max numerical limit."));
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
    const To out = static_cast<To>(from);
    if (static_cast<From>(out) != from) {
      return nonstd::make_unexpected(std::string("Value can't be represented exactly"));
    }
    return out;
  } else {
    // floating point to floating point
    if (std::isfinite(from) && (from > static_cast<From>(std::numeric_limits<To>::max()) ||
                                from < static_cast<From>(std::numeric_limits<To>::lowest()))) {
      return nonstd::make_unexpected(std::string("Value outside the max numerical limit."));
    }
    return static_cast<To>(from);
  }
}

// Parsing of texts held by an Any; false when the text is not such a value.
bool ParseStringAsInt64(const std::string& str, int64_t& out);
bool ParseStringAsUInt64(const std::string& str, uint64_t& out);
bool ParseStringAsDouble(const std::string& str, double& out);
bool ParseStringAsBool(const std::string& str, bool& out);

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
      // a text is parsed as a number (or as true/false)
      const std::string& text = *std::any_cast<std::string>(&any_);
      int64_t as_int = 0;
      uint64_t as_uint = 0;
      double as_real = 0;
      bool as_bool = false;
      if constexpr (std::is_same_v<Target, bool>) {
        if (details::ParseStringAsBool(text, as_bool)) {
          res = as_bool;
        }
      } else if (details::ParseStringAsInt64(text, as_int)) {
        res = details::ConvertNumber<int64_t, Target>(as_int);
      } else if (details::ParseStringAsUInt64(text, as_uint)) {
        res = details::ConvertNumber<uint64_t, Target>(as_uint);
      } else if (details::ParseStringAsDouble(text, as_real)) {
        res = details::ConvertNumber<double, Target>(as_real);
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
