// Utilities of the foundation library that the task manager and the tree node plug-ins call.
// Plug-ins resolve them from the task-manager program, which links libkestrane_arm_tree_engine.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "geometry_msgs/msg/transform.hpp"
#include "kestrane_protocol/msg/trash_info.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"

namespace kestrane_arm::bt {

// Reads a tool trajectory file: the joint arrays of "poses"/"joint_states" (replacing what `poses`
// held), "force_enable" into `force_enable` (left as it is when absent or null) and the force keys
// into `force_paras` as a YAML map text ("cat_stiff", "cat_force", "joint_stiff", "joint_trq",
// "move_distance", "calibrate"; empty when there are none). A missing file leaves all three outputs
// untouched. Errors are logged, never raised; on an error the outputs not yet written keep their
// values. Returns the number of joint arrays in `poses`.
int GetTrajectoryConfig(const std::string& file,
                        std::vector<std_msgs::msg::Float64MultiArray>& poses, int& force_enable,
                        std::string& force_paras);

// Logs a trash record field by field, eleven INFO lines in colour.
void PrintfTrashInfo(const kestrane_protocol::msg::TrashInfo& info);

// Logs "<name>: [v1 v2 ... ]" on one INFO line, each value as a stream writes a double.
void PrintfFloat64MultiArray(std::string name, const std_msgs::msg::Float64MultiArray& array);

// CRC-16/MODBUS of `length` bytes (0xFFFF for none). Modbus RTU sends it low byte first.
unsigned short ModbusCRC16(const unsigned char* data, unsigned long length);

// Whether a frame moved between two measurements: the translation distance is greater than
// `trans_threshold`, or else the rotation angle (radians) is greater than `rotate_threshold`.
// Logs the distance and, when it is not a move, the angle.
bool IsObjectMoved(const geometry_msgs::msg::Transform& a, const geometry_msgs::msg::Transform& b,
                   double trans_threshold, double rotate_threshold);

// The text without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string TrimStr(const std::string& text);

// Adds the "name: value" items of a text separated by ';' or ',' to `values` (later items
// overwrite earlier ones and entries from before the call). Items without ':' are skipped.
// Returns the number of entries in `values`.
int GetNameValues(const std::string& text, std::unordered_map<std::string, std::string>& values);

}  // namespace kestrane_arm::bt
