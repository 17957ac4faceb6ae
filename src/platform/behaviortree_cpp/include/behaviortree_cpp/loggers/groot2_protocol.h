// The protocol of the monitoring client that Groot2Publisher serves.
#pragma once

#include <cstdint>

namespace BT::Monitor {

/// First byte of every request and reply header.
constexpr uint8_t kProtocolID = 2;

}  // namespace BT::Monitor
