// A pointer that keeps a mutex locked for as long as it lives.
#pragma once

#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace BT {

// Locks the given mutex on construction and unlocks it on destruction, with moves handing the held
// lock over; it owns neither the object nor the mutex, so both must outlive it.
template <typename T>
class LockedPtr {
 public:
  LockedPtr() = default;

  LockedPtr(T* obj, std::mutex* obj_mutex) : ref_(obj), mutex_(obj_mutex) { lock(); }

  ~LockedPtr() { unlock(); }

  LockedPtr(LockedPtr const&) = delete;
  LockedPtr& operator=(LockedPtr const&) = delete;

  // The null defaults swapped into `other` leave its destructor with nothing to unlock.
  LockedPtr(LockedPtr&& other) noexcept {
    std::swap(ref_, other.ref_);
    std::swap(mutex_, other.mutex_);
  }

  // A lock held here before is not released by the assignment: it passes to `other`.
  LockedPtr& operator=(LockedPtr&& other) noexcept {
    std::swap(ref_, other.ref_);
    std::swap(mutex_, other.mutex_);
    return *this;
  }

  operator bool() const { return ref_ != nullptr; }

  void lock() {
    if (mutex_) {
      mutex_->lock();
    }
  }

  void unlock() {
    if (mutex_) {
      mutex_->unlock();
    }
  }

  const T* get() const { return ref_; }
  const T* operator->() const { return ref_; }
  T* operator->() { return ref_; }

  // Writes under the lock already held; a value of another type is converted first, so 3 is stored
  // as T(3).
  template <typename OtherT>
  void assign(const OtherT& other) {
    if (ref_ == nullptr) {
      throw std::runtime_error("Empty LockedPtr reference");
    } else if constexpr (std::is_same_v<T, OtherT>) {
      *ref_ = other;
    } else {
      *ref_ = T(other);
    }
  }

 private:
  T* ref_ = nullptr;
  std::mutex* mutex_ = nullptr;
};

}  // namespace BT
