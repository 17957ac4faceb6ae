// What the task status codes mean, for people reading results: the 1025xxxxx codes that the task
// manager and the tree nodes report in feedback and results, and the 0 of a goal whose task the
// configuration does not know. One table (status_codes.cpp): add a
// node's codes there when the node arrives. Where nodes share a code for different reasons, the
// meaning names them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrane_arm_sim {

// The meaning of a status code, or "" for a code not in the table.
std::string StatusCodeMeaning(int32_t code);

// The whole table, in the order of the codes.
const std::vector<std::pair<int32_t, const char*>>& StatusCodeTable();

}  // namespace kestrane_arm_sim
