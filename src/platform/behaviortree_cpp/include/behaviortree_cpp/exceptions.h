// Exceptions raised by the behavior tree library.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "behaviortree_cpp/utils/strcat.hpp"

namespace BT {

class BehaviorTreeException : public std::exception {
 public:
  explicit BehaviorTreeException(std::string_view message) : message_(message) {}

  template <typename... SV>
  explicit BehaviorTreeException(const SV&... args) : message_(StrCat(args...)) {}

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A fault in how the library is used (wrong tree, wrong node implementation); it shows at
// creation time or on the first tick.
class LogicError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};

// A failure that depends on the run (missing file, bad input, wrong value).
class RuntimeError : public BehaviorTreeException {
 public:
  using BehaviorTreeException::BehaviorTreeException;
};

}  // namespace BT
