// The blackboard: typed entries shared by the nodes of a tree, with SubTree remapping.
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "behaviortree_cpp/basic_types.h"
#include "behaviortree_cpp/exceptions.h"
#include "behaviortree_cpp/utils/locked_reference.hpp"
#include "behaviortree_cpp/utils/safe_any.hpp"

namespace BT {

/// A locked pointer to the value of a blackboard entry.
using AnyPtrLocked = LockedPtr<Any>;

namespace details {

// Whether the number `val` of type SRC may be written into an entry of type TO: it must come
// back unchanged from TO. The range check compares in SRC, as the library does, so that a
// wider target whose limits do not fit in SRC refuses every value (an int into an int64_t
// entry, an unsigned into an int entry).
template <typename SRC, typename TO>
inline bool ValidCast(const SRC& val) {
  if constexpr (std::is_floating_point_v<TO> && std::is_integral_v<SRC>) {
    return static_cast<SRC>(static_cast<TO>(val)) == val;
  } else if constexpr (std::is_integral_v<TO> && std::is_floating_point_v<SRC>) {
    // outside the range the cast back would be undefined
    if (!(val >= static_cast<SRC>(std::numeric_limits<TO>::lowest()) &&
          val < std::ldexp(SRC(1), std::numeric_limits<TO>::digits))) {
      return false;
    }
  } else if constexpr (std::is_integral_v<TO>) {
    if (val > static_cast<SRC>(std::numeric_limits<TO>::max()) ||
        val < static_cast<SRC>(std::numeric_limits<TO>::lowest())) {
      return false;
    }
  }
  return static_cast<SRC>(static_cast<TO>(val)) == val;
}

// Whether the number held in `value` (written as a T) may go into an entry of type `type`.
template <typename T>
inline bool IsCastingSafe(const std::type_index& type, const Any& value) {
  if (type == typeid(T)) {
    return true;
  }
  const T val = value.cast<T>();
  if (type == typeid(uint8_t)) return ValidCast<T, uint8_t>(val);
  if (type == typeid(uint16_t)) return ValidCast<T, uint16_t>(val);
  if (type == typeid(uint32_t)) return ValidCast<T, uint32_t>(val);
  if (type == typeid(uint64_t)) return ValidCast<T, uint64_t>(val);
  if (type == typeid(int8_t)) return ValidCast<T, int8_t>(val);
  if (type == typeid(int16_t)) return ValidCast<T, int16_t>(val);
  if (type == typeid(int32_t)) return ValidCast<T, int32_t>(val);
  if (type == typeid(int64_t)) return ValidCast<T, int64_t>(val);
  if (type == typeid(float)) return ValidCast<T, float>(val);
  if (type == typeid(double)) return ValidCast<T, double>(val);
  return false;
}

}  // namespace details

/**
 * Blackboard: a key/value store shared by the nodes of a tree. The type of an entry is fixed by
 * the first typed write (or by the port that created it); a text written to a typed entry is
 * parsed, a number of another type goes in when its value is kept. get() reads the value as
 * Any::cast does: a text entry is read as a number, but not as a bool or any other type. Keys
 * starting with '@' always refer to the root blackboard. Thread safe.
 */
class Blackboard {
 public:
  using Ptr = std::shared_ptr<Blackboard>;

  struct Entry {
    Any value;
    TypeInfo info;
    StringConverter string_converter;
    mutable std::mutex entry_mutex;

    uint64_t sequence_id = 0;
    // timestamp of the last write, steady clock
    std::chrono::nanoseconds stamp = std::chrono::nanoseconds(0);

    explicit Entry(const TypeInfo& _info) : info(_info) {}
    Entry& operator=(const Entry& other);
  };

 protected:
  explicit Blackboard(Blackboard::Ptr parent) : parent_bb_(parent) {}

 public:
  /** Creates a blackboard. A child blackboard (of a SubTree) reaches entries of its parent only
   * through remapping or auto-remapping. */
  static Blackboard::Ptr create(Blackboard::Ptr parent = {}) {
    return std::shared_ptr<Blackboard>(new Blackboard(parent));
  }

  virtual ~Blackboard() = default;

  /// Keys that are not found locally are looked up in the parent (except keys starting with '_').
  void enableAutoRemapping(bool remapping);

  [[nodiscard]] std::shared_ptr<Entry> getEntry(const std::string& key) const {
    return findEntry(key);
  }

  [[nodiscard]] AnyPtrLocked getAnyLocked(const std::string& key);
  [[nodiscard]] AnyPtrLocked getAnyLocked(const std::string& key) const;

  /** Copies the value into `value`. Returns false when the entry does not exist or holds no
   * value yet; throws when the value can't be converted to T. */
  template <typename T>
  [[nodiscard]] bool get(const std::string& key, T& value) const;

  /// Value of the entry as T; throws when it is missing, empty or of another type.
  template <typename T>
  [[nodiscard]] T get(const std::string& key) const;

  /// Writes a value; creates the entry when it does not exist yet.
  template <typename T>
  void set(const std::string& key, const T& value) {
    setValue(key, value);
  }

  void unset(const std::string& key);

  [[nodiscard]] const TypeInfo* entryInfo(const std::string& key);

  void addSubtreeRemapping(StringView internal, StringView external);

  /// Prints the keys and their types on std::cout.
  void debugMessage() const;

  [[nodiscard]] std::vector<StringView> getKeys() const;

  /// Removes every entry.
  void clear();

  void createEntry(const std::string& key, const TypeInfo& info);

  /// Copies every entry into another blackboard.
  void cloneInto(Blackboard& dst) const;

  Blackboard::Ptr parent();

  /// The blackboard at the top of the parent chain.
  Blackboard* rootBlackboard();
  const Blackboard* rootBlackboard() const;

 private:
  // The ports of a node reach entries by the keys held in their remapping, without copies.
  friend class TreeNode;

  std::shared_ptr<Entry> findEntry(StringView key) const;
  std::shared_ptr<Entry> createEntryImpl(const std::string& key, const TypeInfo& info);

  template <typename T>
  void setValue(StringView key, const T& value);

  // How a write of one C++ type meets an entry of another type.
  struct WriteKind {
    // the type that a write of this kind gives an untyped entry (none for an Any)
    TypeInfo (*make_info)() = nullptr;
    // whether a new entry takes that type (a text creates an untyped entry; an Any, one of the
    // type it holds)
    bool create_typed = false;
    // a text, parsed into the entry's type
    bool is_text = false;
    // for a number: whether its value may go into an entry of the given type
    bool (*casting_safe)(const std::type_index&, const Any&) = nullptr;
  };
  void setAny(StringView key, Any new_value, const WriteKind& kind);

  mutable std::mutex storage_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> storage_;
  std::weak_ptr<Blackboard> parent_bb_;
  std::unordered_map<std::string, std::string> internal_to_external_;
  bool autoremapping_ = false;
};

template <typename T>
inline T Blackboard::get(const std::string& key) const {
  if (auto any_ref = getAnyLocked(key)) {
    const Any& any = *any_ref.get();
    if (any.empty()) {
      throw RuntimeError("Blackboard::get() error. Entry [", key, "] hasn't been initialized, yet");
    }
    return any.cast<T>();
  }
  throw RuntimeError("Blackboard::get() error. Missing key [", key, "]");
}

template <typename T>
inline bool Blackboard::get(const std::string& key, T& value) const {
  if (auto any_ref = getAnyLocked(key)) {
    const Any& any = *any_ref.get();
    if (any.empty()) {
      return false;
    }
    value = any.cast<T>();
    return true;
  }
  return false;
}

template <typename T>
inline void Blackboard::setValue(StringView key, const T& value) {
  WriteKind kind;
  if constexpr (std::is_same_v<T, Any>) {
    setAny(key, value, kind);
  } else if constexpr (IsConvertibleToString<T>()) {
    kind.make_info = &TypeInfo::Create<std::string>;
    kind.is_text = true;
    setAny(key, Any(std::string_view(value)), kind);
  } else {
    kind.make_info = &TypeInfo::Create<T>;
    kind.create_typed = true;
    if constexpr (std::is_arithmetic_v<T>) {
      kind.casting_safe = &details::IsCastingSafe<T>;
    }
    setAny(key, Any(value), kind);
  }
}

}  // namespace BT
