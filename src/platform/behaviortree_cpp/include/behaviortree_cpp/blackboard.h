// The blackboard: typed entries shared by the nodes of a tree, with SubTree remapping.
#pragma once

#include <chrono>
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
// Value of an entry as T; a text entry read as another type is parsed.
template <typename T>
inline T CastEntryValue(const Any& any) {
  if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, Any> && !std::is_enum_v<T>) {
    if (any.isString()) {
      return convertFromString<T>(*any.castPtr<std::string>());
    }
  }
  return any.cast<T>();
}
}  // namespace details

/**
 * Blackboard: a key/value store shared by the nodes of a tree. The type of an entry is fixed by
 * the first typed write (or by the port that created it); a text written to a typed entry is
 * parsed. Keys starting with '@' always refer to the root blackboard. Thread safe.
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
  // make_info: the type a write of this kind gives an untyped entry (none for an Any);
  // create_typed: whether a new entry takes that type (a text creates an untyped entry)
  void setAny(StringView key, Any new_value, TypeInfo (*make_info)(), bool create_typed);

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
    return details::CastEntryValue<T>(any);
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
    value = details::CastEntryValue<T>(any);
    return true;
  }
  return false;
}

template <typename T>
inline void Blackboard::setValue(StringView key, const T& value) {
  if constexpr (std::is_same_v<T, Any>) {
    setAny(key, value, nullptr, false);
  } else if constexpr (IsConvertibleToString<T>()) {
    // a text creates an entry that the first typed write may still type
    setAny(key, Any(std::string_view(value)), &TypeInfo::Create<std::string>, false);
  } else {
    setAny(key, Any(value), &TypeInfo::Create<T>, true);
  }
}

}  // namespace BT
