/*
 * Writes message contents to the log for a person to read: one function spreads a trash record
 * over several coloured lines, the other puts a numeric array on a single line. Both only read
 * their arguments and keep no state between calls.
 */
#include <locale>
#include <sstream>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

void PrintfTrashInfo(const kestrane_protocol::msg::TrashInfo& info) {
  // The casts to unsigned make the fields print as numbers even where a message field is
  // byte-sized and could be shown as a character.
  LOG_INFO(BLUE + "class_id: {}" + RESET, static_cast<unsigned>(info.class_id));
  LOG_INFO(DIM_BLUE + "location: {}" + RESET, static_cast<unsigned>(info.location));
  LOG_INFO(DIM_BLUE + "mainaxis_type: {}" + RESET, static_cast<unsigned>(info.mainaxis_type));
  LOG_INFO(DIM_BLUE + "is_transparent: {}" + RESET, static_cast<bool>(info.is_transparent));

  const auto& map = info.map_pose;
  LOG_INFO(DIM_GREEN + "map_pose/pos:({:.6f}, {:.6f}, {:.6f})" + RESET, map.position.x,
           map.position.y, map.position.z);
  // Orientations are logged with w first, while the ROS quaternion message lists x, y, z, w;
  // reorder the numbers when copying them back into a message.
  LOG_INFO(DIM_GREEN + "map_pose/ori:({:.6f}, {:.6f}, {:.6f}, {:.6f})" + RESET, map.orientation.w,
           map.orientation.x, map.orientation.y, map.orientation.z);

  const auto& grab = info.grab_pose;
  LOG_INFO(GREEN + "grab_pose/pos:({:.6f}, {:.6f}, {:.6f})" + RESET, grab.position.x,
           grab.position.y, grab.position.z);
  LOG_INFO(GREEN + "grab_pose/ori:({:.6f}, {:.6f}, {:.6f}, {:.6f})" + RESET, grab.orientation.w,
           grab.orientation.x, grab.orientation.y, grab.orientation.z);

  const auto& obb = info.obb_pose;
  LOG_INFO(DIM_BLUE + "obb_pose/pos:({:.6f}, {:.6f}, {:.6f})" + RESET, obb.position.x,
           obb.position.y, obb.position.z);
  LOG_INFO(DIM_BLUE + "obb_pose/ori:({:.6f}, {:.6f}, {:.6f}, {:.6f})" + RESET, obb.orientation.w,
           obb.orientation.x, obb.orientation.y, obb.orientation.z);
  LOG_INFO(DIM_BLUE + "obb_size:({:.6f}, {:.6f}, {:.6f})" + RESET, info.obb_size.x, info.obb_size.y,
           info.obb_size.z);
}

void PrintfFloat64MultiArray(std::string name, const std_msgs::msg::Float64MultiArray& array) {
  std::ostringstream text;
  // The classic locale keeps '.' as the decimal point and adds no digit grouping, whatever global
  // locale the host has set.
  text.imbue(std::locale::classic());
  text << name << ": [";
  // Values use the stream's default six significant digits, so 1.23456789 shows as 1.23457. The
  // array {1, 2.5} gives "[1 2.5 ]" and an empty one "[]".
  for (double value : array.data) {
    text << value << ' ';
  }
  text << ']';
  // The text holds the caller's name and data: it is an argument, never the format.
  LOG_INFO("{}", text.str());
}

}  // namespace kestrane_arm::bt
