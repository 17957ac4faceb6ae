/*
 * Stores named, typed entries and resolves keys along a chain of blackboards that leads from a
 * subtree up to the root. A key is looked for in the blackboard's own storage, then through its
 * explicit remapping, then under the same name in the parent when autoremapping is on; a leading
 * '@' skips to the root. setAny finds or creates the entry this way and then checks or converts
 * the value. storage_mutex_ guards the map and each entry's own mutex guards its content, so a
 * shared_ptr to an entry can be used after the map is unlocked.
 */
#include "behaviortree_cpp/blackboard.h"

#include <iostream>

namespace BT {

namespace {
// A leading underscore keeps a key out of autoremapping; an explicit remapping still applies to
// it.
bool IsPrivateKey(StringView str) {
  return str.size() >= 1 && str.front() == '_';
}

// The steady clock never goes backwards, so stamps can be compared with each other, but they are
// not calendar times.
std::chrono::nanoseconds Now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}
}  // namespace

// entry_mutex is left out because a mutex can't be copied. The caller must hold the locks of both
// entries where they are shared, as cloneInto does.
Blackboard::Entry& Blackboard::Entry::operator=(const Entry& other) {
  value = other.value;
  info = other.info;
  string_converter = other.string_converter;
  sequence_id = other.sequence_id;
  stamp = other.stamp;
  return *this;
}

void Blackboard::enableAutoRemapping(bool remapping) {
  autoremapping_ = remapping;
}

std::shared_ptr<Blackboard::Entry> Blackboard::findEntry(StringView key) const {
  // "@" always refers to the root blackboard
  if (!key.empty() && key.front() == '@') {
    return rootBlackboard()->findEntry(key.substr(1));
  }
  // the maps are keyed by std::string: reuse one buffer rather than allocate at every access
  thread_local std::string key_buffer;
  // A call on the parent overwrites this buffer on the same thread, so it must not be read once
  // the recursion has started. The original key is what gets passed on.
  key_buffer.assign(key.data(), key.size());
  {
    std::unique_lock<std::mutex> lock(storage_mutex_);
    auto it = storage_.find(key_buffer);
    if (it != storage_.end()) {
      return it->second;
    }
  }
  if (auto parent = parent_bb_.lock()) {
    auto remap_it = internal_to_external_.find(key_buffer);
    // An explicit remapping is final: with "goal" remapped to "target", the parent is asked for
    // "target", and a miss there does not fall back to "goal".
    if (remap_it != internal_to_external_.end()) {
      return parent->findEntry(remap_it->second);
    }
    if (autoremapping_ && !IsPrivateKey(key)) {
      return parent->findEntry(key);
    }
  }
  return {};
}

AnyPtrLocked Blackboard::getAnyLocked(const std::string& key) {
  if (auto entry = getEntry(key)) {
    return AnyPtrLocked(&entry->value, &entry->entry_mutex);
  }
  return {};
}

AnyPtrLocked Blackboard::getAnyLocked(const std::string& key) const {
  if (auto entry = getEntry(key)) {
    return AnyPtrLocked(&entry->value, &entry->entry_mutex);
  }
  return {};
}

void Blackboard::unset(const std::string& key) {
  if (!key.empty() && key.front() == '@') {
    rootBlackboard()->unset(key.substr(1));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(storage_mutex_);
    auto it = storage_.find(key);
    if (it != storage_.end()) {
      // This drops the map's reference only; code that still holds the shared_ptr keeps a detached
      // entry.
      storage_.erase(it);
      return;
    }
  }
  if (auto parent = parent_bb_.lock()) {
    auto remap_it = internal_to_external_.find(key);
    if (remap_it != internal_to_external_.end()) {
      parent->unset(remap_it->second);
    } else if (autoremapping_ && !IsPrivateKey(key)) {
      parent->unset(key);
    }
  }
}

// The pointer leads into the entry and does not keep it alive, so it must not be used after
// unset() or clear() removes that entry.
const TypeInfo* Blackboard::entryInfo(const std::string& key) {
  auto entry = getEntry(key);
  return entry ? &(entry->info) : nullptr;
}

// insert() keeps an existing pair, so the first remapping of an internal name wins. No lock is
// taken here or in the lookups, so remappings must be in place before threads share the
// blackboard.
void Blackboard::addSubtreeRemapping(StringView internal, StringView external) {
  internal_to_external_.insert(
      {static_cast<std::string>(internal), static_cast<std::string>(external)});
}

void Blackboard::debugMessage() const {
  std::unique_lock<std::mutex> lock(storage_mutex_);
  for (const auto& [key, entry] : storage_) {
    std::cout << key << " (" << entry->info.typeName() << ")" << std::endl;
  }
  for (const auto& [from, to] : internal_to_external_) {
    std::cout << "[" << from << "] remapped to port of parent tree [" << to << "]" << std::endl;
  }
}

// The views refer to the key strings inside the map and dangle once their entries are erased.
std::vector<StringView> Blackboard::getKeys() const {
  std::unique_lock<std::mutex> lock(storage_mutex_);
  std::vector<StringView> out;
  out.reserve(storage_.size());
  for (const auto& entry_it : storage_) {
    out.push_back(entry_it.first);
  }
  return out;
}

void Blackboard::clear() {
  std::unique_lock<std::mutex> lock(storage_mutex_);
  storage_.clear();
}

void Blackboard::createEntry(const std::string& key, const TypeInfo& info) {
  if (!key.empty() && key.front() == '@') {
    rootBlackboard()->createEntryImpl(key.substr(1), info);
    return;
  }
  createEntryImpl(key, info);
}

void Blackboard::cloneInto(Blackboard& dst) const {
  // scoped_lock takes both mutexes without risk of deadlock when two clones run in opposite
  // directions. dst must be a different blackboard, since the same mutex can't be locked twice.
  std::scoped_lock lock(storage_mutex_, dst.storage_mutex_);
  for (const auto& [key, entry] : storage_) {
    std::unique_lock<std::mutex> entry_lock(entry->entry_mutex);
    auto it = dst.storage_.find(key);
    if (it != dst.storage_.end()) {
      // An existing entry is overwritten in place, so those holding a pointer to it see the new
      // content. Keys found only in dst stay.
      std::unique_lock<std::mutex> dst_lock(it->second->entry_mutex);
      *it->second = *entry;
    } else {
      auto new_entry = std::make_shared<Entry>(entry->info);
      *new_entry = *entry;
      dst.storage_.insert({key, new_entry});
    }
  }
}

Blackboard::Ptr Blackboard::parent() {
  return parent_bb_.lock();
}

Blackboard* Blackboard::rootBlackboard() {
  Blackboard* bb = this;
  while (auto parent = bb->parent_bb_.lock()) {
    bb = parent.get();
  }
  return bb;
}

const Blackboard* Blackboard::rootBlackboard() const {
  const Blackboard* bb = this;
  while (auto parent = bb->parent_bb_.lock()) {
    bb = parent.get();
  }
  return bb;
}

std::shared_ptr<Blackboard::Entry> Blackboard::createEntryImpl(const std::string& key,
                                                               const TypeInfo& info) {
  {
    std::unique_lock<std::mutex> lock(storage_mutex_);
    auto storage_it = storage_.find(key);
    if (storage_it != storage_.end()) {
      const auto& prev_info = storage_it->second->info;
      // Differing types clash only if both are strongly typed. Otherwise the existing entry is
      // returned with its stored type unchanged.
      if (prev_info.type() != info.type() && prev_info.isStronglyTyped() &&
          info.isStronglyTyped()) {
        throw LogicError("Blackboard entry [", key,
                         "]: once declared, the type of a port shall not change. "
                         "Previously declared type [",
                         demangle(prev_info.type()), "], current type [", demangle(info.type()),
                         "]");
      }
      return storage_it->second;
    }
  }

  // manual remapping first
  auto remapping_it = internal_to_external_.find(key);
  // Creation moves up to the blackboard where no remapping applies. A remapped key without a live
  // parent is an error here, whereas findEntry returns null for it.
  if (remapping_it != internal_to_external_.end()) {
    if (auto parent = parent_bb_.lock()) {
      return parent->createEntryImpl(remapping_it->second, info);
    }
    throw RuntimeError("Missing parent blackboard");
  }
  // autoremapping second (excluding private keys)
  if (autoremapping_ && !IsPrivateKey(key)) {
    if (auto parent = parent_bb_.lock()) {
      return parent->createEntryImpl(key, info);
    }
    throw RuntimeError("Missing parent blackboard");
  }

  std::unique_lock<std::mutex> lock(storage_mutex_);
  // The map was unlocked during the remapping checks, so another thread may have added the key
  // meanwhile; insert() then leaves that entry alone. The null placeholder is replaced before the
  // lock is released.
  auto [it, inserted] = storage_.insert({key, nullptr});
  if (inserted) {
    auto entry = std::make_shared<Entry>(info);
    // even if empty, the value carries its type
    entry->value = Any(info.type());
    it->second = entry;
  }
  return it->second;
}

void Blackboard::setAny(StringView key, Any new_value, const WriteKind& kind) {
  if (!key.empty() && key.front() == '@') {
    rootBlackboard()->setAny(key.substr(1), std::move(new_value), kind);
    return;
  }

  auto entry = findEntry(key);
  if (!entry) {
    TypeInfo info;
    if (kind.create_typed) {
      info = kind.make_info();
    } else if (!kind.make_info && !new_value.empty()) {
      // an Any gives a new entry the type it holds: the wrapper does not bypass the type check
      // of later writes
      info = TypeInfo(new_value.type(), StringConverter());
    }
    entry = createEntryImpl(std::string(key), info);
    // This lock ends with the enclosing block, before the same mutex is locked again below. The
    // conditions are tested under it because createEntryImpl may return an entry that another
    // thread has just created or filled.
    std::unique_lock<std::mutex> lock(entry->entry_mutex);
    if (!entry->info.isStronglyTyped() && entry->value.empty()) {
      // a new text (or Any) entry stays untyped
      entry->value = std::move(new_value);
      entry->sequence_id++;
      entry->stamp = Now();
      return;
    }
  }

  std::unique_lock<std::mutex> lock(entry->entry_mutex);
  if (!entry->info.isStronglyTyped()) {
    // the first typed write fixes the type of the entry
    if (kind.make_info) {
      entry->info = kind.make_info();
    }
    entry->value = std::move(new_value);
    entry->sequence_id++;
    entry->stamp = Now();
    return;
  }

  const std::type_index previous_type = entry->info.type();
  if (previous_type != new_value.type()) {
    bool mismatching = true;
    // With is_text set, new_value must hold a std::string, as the pointer is dereferenced
    // unchecked. For an int entry, "42" is parsed to the number 42 and stored; an empty result
    // leaves the mismatch standing and throws below.
    if (kind.is_text) {
      // a text written into a typed entry is parsed; a text that does not convert throws the
      // converter's error
      Any parsed = entry->info.parseString(*new_value.castPtr<std::string>());
      if (!parsed.empty()) {
        new_value = std::move(parsed);
        mismatching = false;
      }
    } else if (kind.casting_safe && kind.casting_safe(previous_type, new_value)) {
      mismatching = false;
    }
    if (mismatching) {
      throw LogicError("Blackboard::set(", key,
                       "): once declared, the type of a port shall not change. "
                       "Previously declared type [",
                       demangle(previous_type), "], current type [", demangle(new_value.type()),
                       "]");
    }
  }
  if (kind.make_info) {
    // the entry keeps its stored type
    try {
      new_value.copyInto(entry->value);
    } catch (const std::exception& ex) {
      throw LogicError("Blackboard::set(", key, "): ", ex.what());
    }
  } else {
    entry->value = std::move(new_value);
  }
  // Reached after a successful store, so a write that threw above leaves the counter and the stamp
  // as they were.
  entry->sequence_id++;
  entry->stamp = Now();
}

}  // namespace BT
