#ifndef RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
#define RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_

#include <string>

namespace rclcpp {

/// Expands a topic or service name for a node ("x" -> "/ns/x", "~/x" -> "/ns/node/x",
/// "{node}" -> the node's name) without remapping, and checks it.
/**
 * \returns the fully qualified name
 * \throws InvalidTopicNameError (InvalidServiceNameError when is_service is true) if the name is
 *   invalid
 * \throws InvalidNodeNameError, InvalidNamespaceError if the node's name or namespace is invalid
 * \throws std::runtime_error if the name holds a substitution other than {node}, {ns} and
 *   {namespace} ("topic name unexpectedly valid")
 */
std::string expand_topic_or_service_name(const std::string& name, const std::string& node_name,
                                         const std::string& namespace_, bool is_service = false);

}  // namespace rclcpp

#endif  // RCLCPP__EXPAND_TOPIC_OR_SERVICE_NAME_HPP_
