/*
 * Defines the exception types by which callers tell failures apart. NameValidationError builds its
 * what() text from the parts of a bad name and also keeps those parts as fields; its subclasses
 * only fix the kind of name. It derives from std::invalid_argument, so a handler for
 * std::runtime_error does not catch it, whereas the other types here do descend from
 * std::runtime_error.
 */
#ifndef RCLCPP__EXCEPTIONS_HPP_
#define RCLCPP__EXCEPTIONS_HPP_

#include <cstddef>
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

// Derives from RCLError, so a handler that treats this case separately must stand before the one
// for RCLError.
class RCLInvalidArgument : public RCLError {
 public:
  using RCLError::RCLError;
};

/// Thrown when a name of any kind (node, namespace, topic, service) is invalid.
class NameValidationError : public std::invalid_argument {
 public:
  // The base class is built before the fields exist, which is why format_error() is static and
  // works on the parameters. The three pointers must not be null, since each is turned into a
  // std::string.
  NameValidationError(const char* name_type_, const char* name_, const char* error_msg_,
                      size_t invalid_index_)
      : std::invalid_argument(format_error(name_type_, name_, error_msg_, invalid_index_)),
        name_type(name_type_),
        name(name_),
        error_msg(error_msg_),
        invalid_index(invalid_index_) {}

  /// "Invalid <type>: <reason>:", the name quoted on the next line and a caret under the
  /// character at invalid_index on the line after.
  static std::string format_error(const char* name_type, const char* name, const char* error_msg,
                                  size_t invalid_index) {
    std::string msg = std::string("Invalid ") + name_type + ": " + error_msg + ":\n";
    msg += std::string("  '") + name + "'\n";
    // The three leading spaces span the indent of two and the opening quote, so index 0 puts the
    // caret under the first character. For the name "a b" and index 1 the caret follows four
    // spaces and lands under the blank.
    msg += "   " + std::string(invalid_index, ' ') + "^\n";
    return msg;
  }

  // The strings are copies, so they stay valid after the buffers passed to the constructor are
  // gone.
  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class InvalidNodeNameError : public NameValidationError {
 public:
  InvalidNodeNameError(const char* node_name, const char* error_msg, size_t invalid_index)
      : NameValidationError("node name", node_name, error_msg, invalid_index) {}
};

class InvalidNamespaceError : public NameValidationError {
 public:
  InvalidNamespaceError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("namespace", namespace_, error_msg, invalid_index) {}
};

class InvalidTopicNameError : public NameValidationError {
 public:
  // The first argument is the topic name itself, despite its parameter name: it is stored in the
  // field `name` and quoted in the message.
  InvalidTopicNameError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("topic name", namespace_, error_msg, invalid_index) {}
};

class InvalidServiceNameError : public NameValidationError {
 public:
  // As with topics, the first argument is the offending service name.
  InvalidServiceNameError(const char* namespace_, const char* error_msg, size_t invalid_index)
      : NameValidationError("service name", namespace_, error_msg, invalid_index) {}
};

/// Thrown when a topic, service or action name is already used with another type.
class TypeMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parameter exceptions have no common base below std::runtime_error, so one handler for all of
// them has to catch that type.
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
  // For name "rate" and message "expected double" the text is "parameter 'rate' has invalid type:
  // expected double".
  InvalidParameterTypeException(const std::string& name, const std::string& message)
      : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

class UninitializedStaticallyTypedParameterException : public std::runtime_error {
 public:
  // Takes the bare parameter name, not a finished message as the exceptions with inherited
  // constructors do.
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
  // Also takes the bare parameter name and puts it into a fixed sentence.
  explicit NoParameterOverrideProvided(const std::string& name)
      : std::runtime_error("parameter '" + name +
                           "' requires an user-provided parameter override") {}
};

/// Thrown when --ros-args holds flags that are not ROS arguments.
class UnknownROSArgsError : public std::runtime_error {
 public:
  // The order matters: the base class is initialised first, so join() reads the vector before its
  // contents are moved into the field.
  explicit UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in)
      : std::runtime_error("found unknown ROS arguments: " + join(unknown_ros_args_in)),
        unknown_ros_args(std::move(unknown_ros_args_in)) {}

  const std::vector<std::string> unknown_ros_args;

 private:
  static std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
      // `out` is empty only before the first argument, so the comma appears just between entries:
      // "-a" and "-b" give '-a', '-b'.
      out += (out.empty() ? "'" : ", '") + arg + "'";
    }
    return out;
  }
};

}  // namespace exceptions

/// Thrown by init() when the context is already initialized.
class ContextAlreadyInitialized : public std::runtime_error {
 public:
  // Sits in rclcpp itself, outside the nested exceptions namespace, so handlers must name it
  // accordingly.
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

}  // namespace rclcpp

#endif  // RCLCPP__EXCEPTIONS_HPP_
