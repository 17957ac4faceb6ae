// Copyright (c) Kestrane Robotics. All rights reserved.
//
// Toilet part record shared by the toilet nodes (detection, checks, cleaning).
// A detection node owns one record and rewrites it in place; readers get the
// same std::shared_ptr through the blackboard entry connected to their
// "toilet_status" port.
#pragma once

#include <string>

namespace kestrane_arm {
namespace bt {

// A point as perception reports it (no frame conversion).
struct ToiletPoint_t {
  double x{0.0};
  double y{0.0};
  double z{0.0};
};

// What perception reports about one part of the toilet (the lid or the seat).
// A detection without a usable part leaves type "none" and status "invalid".
struct ToiletPartInfo_t {
  std::string type;    // "lid", "seat", or "none"
  std::string status;  // "open", "close", "Half open", ... or "invalid"
  float angle{0.0F};   // degrees
  float real_angle{0.0F};
  ToiletPoint_t left_axis_point;
  ToiletPoint_t right_axis_point;
  ToiletPoint_t front_center_point;
  ToiletPoint_t front_end_point;
  ToiletPoint_t front_center_pose;  // position only
};

}  // namespace bt
}  // namespace kestrane_arm
