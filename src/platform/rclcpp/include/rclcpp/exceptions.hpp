#ifndef RCLCPP__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS_HPP_

#include <stdexcept>
#include <string>
#include <vector>

namespace rclcpp {
namespace exceptions {

/// Error reported by the layer under the client library (send on a dead context and the like).
class RCLError : public std::runtime_error {
 public:
  explicit RCLError(const std::string& message) : std::runtime_error(message) {}
};

class RCLInvalidArgument : public RCLError {
 public:
  using RCLError::RCLError;
};

class InvalidNodeNameError : public std::invalid_argument {
 public:
  explicit InvalidNodeNameError(const std::string& name, const std::string& reason)
      : std::invalid_argument("Invalid node name: " + reason + ": '" + name + "'") {}
};

class InvalidNamespaceError : public std::invalid_argument {
 public:
  explicit InvalidNamespaceError(const std::string& ns, const std::string& reason)
      : std::invalid_argument("Invalid namespace: " + reason + ": '" + ns + "'") {}
};

class InvalidTopicNameError : public std::invalid_argument {
 public:
  explicit InvalidTopicNameError(const std::string& name, const std::string& reason)
      : std::invalid_argument("Invalid topic name: " + reason + ": '" + name + "'") {}
};

class InvalidServiceNameError : public InvalidTopicNameError {
 public:
  using InvalidTopicNameError::InvalidTopicNameError;
};

/// Thrown when a topic, service or action name is already used with another type.
class TypeMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParametersException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterTypeException : public std::runtime_error {
 public:
  InvalidParameterTypeException(const std::string& name, const std::string& message)
      : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

class UninitializedStaticallyTypedParameterException : public std::runtime_error {
 public:
  explicit UninitializedStaticallyTypedParameterException(const std::string& name)
      : std::runtime_error("Statically typed parameter '" + name + "' must be initialized.") {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterNotDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterModifiedInCallbackException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NoParameterOverrideProvided : public std::runtime_error {
 public:
  explicit NoParameterOverrideProvided(const std::string& name)
      : std::runtime_error("parameter '" + name +
                           "' requires an user-provided parameter override") {}
};

/// Thrown when --ros-args holds flags that are not ROS arguments.
class UnknownROSArgsError : public std::runtime_error {
 public:
  explicit UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in)
      : std::runtime_error("found unknown ROS arguments: " + join(unknown_ros_args_in)),
        unknown_ros_args(std::move(unknown_ros_args_in)) {}

  const std::vector<std::string> unknown_ros_args;

 private:
  static std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
      out += (out.empty() ? "'" : ", '") + arg + "'";
    }
    return out;
  }
};

}  // namespace exceptions

/// Thrown by init() when the context is already initialized.
class ContextAlreadyInitialized : public std::runtime_error {
 public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS_HPP_
