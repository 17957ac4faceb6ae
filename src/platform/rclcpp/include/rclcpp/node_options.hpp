/*
 * Collects the settings that a Node is constructed with. Getter and setter share a name, and the
 * setters return *this, so calls chain:
 * NodeOptions().use_global_arguments(false).allow_undeclared_parameters(true). Settings are stored
 * without validation or interpretation. Copies are independent of each other except for the
 * context, which they share.
 */
#ifndef RCLCPP__NODE_OPTIONS_HPP_
#define RCLCPP__NODE_OPTIONS_HPP_

#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp {

class NodeOptions {
 public:
  NodeOptions() = default;

  Context::SharedPtr context() const { return context_; }
  NodeOptions& context(Context::SharedPtr context) {
    context_ = context;
    return *this;
  }
  const std::vector<std::string>& arguments() const { return arguments_; }
  /// Node-specific command-line arguments ("--ros-args -p x:=1 -r __node:=other").
  NodeOptions& arguments(const std::vector<std::string>& arguments) {
    arguments_ = arguments;
    return *this;
  }
  // Gives direct access to the stored list, so changes made through the reference alter these
  // options. On a non-const object this overload is chosen even for plain reading.
  std::vector<Parameter>& parameter_overrides() { return parameter_overrides_; }
  const std::vector<Parameter>& parameter_overrides() const { return parameter_overrides_; }
  // Replaces the whole list, including entries added earlier by append_parameter_override.
  NodeOptions& parameter_overrides(const std::vector<Parameter>& parameter_overrides) {
    parameter_overrides_ = parameter_overrides;
    return *this;
  }
  template <typename ParameterT>
  NodeOptions& append_parameter_override(const std::string& name, const ParameterT& value) {
    // The C++ type of the value decides the parameter type: 5 is stored as an integer and 5.0 as a
    // double. Names are not compared, so appending one name twice leaves two entries in call
    // order.
    parameter_overrides_.emplace_back(name, ParameterValue(value));
    return *this;
  }
  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions& use_global_arguments(bool v) {
    use_global_arguments_ = v;
    return *this;
  }
  // Rosout, intra-process delivery and topic statistics are fixed. Their setters ignore the
  // argument and exist so that chained calls compile: after enable_rosout(false) the getter still
  // returns true.
  bool enable_rosout() const { return true; }
  NodeOptions& enable_rosout(bool) { return *this; }
  bool use_intra_process_comms() const { return true; }
  NodeOptions& use_intra_process_comms(bool) { return *this; }
  bool enable_topic_statistics() const { return false; }
  NodeOptions& enable_topic_statistics(bool) { return *this; }
  bool start_parameter_services() const { return start_parameter_services_; }
  NodeOptions& start_parameter_services(bool v) {
    start_parameter_services_ = v;
    return *this;
  }
  bool start_parameter_event_publisher() const { return start_parameter_event_publisher_; }
  NodeOptions& start_parameter_event_publisher(bool v) {
    start_parameter_event_publisher_ = v;
    return *this;
  }
  bool allow_undeclared_parameters() const { return allow_undeclared_parameters_; }
  NodeOptions& allow_undeclared_parameters(bool v) {
    allow_undeclared_parameters_ = v;
    return *this;
  }
  bool automatically_declare_parameters_from_overrides() const {
    return automatically_declare_parameters_from_overrides_;
  }
  NodeOptions& automatically_declare_parameters_from_overrides(bool v) {
    automatically_declare_parameters_from_overrides_ = v;
    return *this;
  }

 private:
  // Null until set, so code that reads context() from default options must be ready for a null
  // pointer.
  Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  std::vector<Parameter> parameter_overrides_;
  bool use_global_arguments_ = true;
  bool start_parameter_services_ = true;
  bool start_parameter_event_publisher_ = true;
  bool allow_undeclared_parameters_ = false;
  bool automatically_declare_parameters_from_overrides_ = false;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_OPTIONS_HPP_
