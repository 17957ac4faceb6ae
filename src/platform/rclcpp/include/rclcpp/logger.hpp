#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp {

/// A named logger; the RCLCPP_* macros print through it.
class Logger {
 public:
  enum class Level { Unset = 0, Debug = 10, Info = 20, Warn = 30, Error = 40, Fatal = 50 };

  Logger();
  const char* get_name() const;
  Logger get_child(const std::string& suffix) const;
  /// Sets the threshold of this logger (and of the children that have none of their own).
  void set_level(Level level);
  bool operator==(const Logger& other) const;
  bool operator!=(const Logger& other) const { return !(*this == other); }

 private:
  friend Logger get_logger(const std::string& name);
  explicit Logger(const std::string& name);
  std::shared_ptr<const std::string> name_;
};

Logger get_logger(const std::string& name);

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
