/*
 * Decides whether a transform has moved beyond given limits, computes a Modbus checksum and splits
 * "name:value" text into a map. The functions keep no state between calls and can be called in any
 * order. The movement test normalises both rotations before comparing them, and the text splitter
 * trims both halves of a pair.
 */
#include <cmath>

#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/utils.hpp"

namespace kestrane_arm::bt {

namespace {

struct Quaternion {
  double x, y, z, w;
};

// Unit quaternion of `q`; a zero quaternion stays zero.
Quaternion Normalised(const geometry_msgs::msg::Quaternion& q) {
  const double norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (norm2 > 0.0) {
    const double norm = std::sqrt(norm2);
    return {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
  }
  return {q.x, q.y, q.z, q.w};
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Both limits are strict, and the rotation limit is in radians. The rotation is judged only when
// the translation stays within its limit.
bool IsObjectMoved(const geometry_msgs::msg::Transform& a, const geometry_msgs::msg::Transform& b,
                   double trans_threshold, double rotate_threshold) {
  const Quaternion qa = Normalised(a.rotation);
  const Quaternion qb = Normalised(b.rotation);

  const double dx = a.translation.x - b.translation.x;
  const double dy = a.translation.y - b.translation.y;
  const double dz = a.translation.z - b.translation.z;
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  LOG_INFO("IsObjectMoved: trans distance {}, trans_threshold: {}", distance, trans_threshold);
  if (distance > trans_threshold) {
    return true;
  }

  // |dot| makes q and -q the same rotation.
  const double dot = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
  // Rounding can push the dot product of unit quaternions just past 1, where acos gives NaN; 1.0
  // yields angle 0 instead. A quarter turn gives dot 0.7071 and angle 1.571.
  const double x = (dot < -1.0 || dot > 1.0) ? 1.0 : std::fabs(dot);
  const double angle = 2.0 * std::acos(x);
  LOG_INFO("IsObjectMoved: rotation angle {}, rotation threshold: {}", angle, rotate_threshold);
  return angle > rotate_threshold;
}

// Bits are taken lowest first, hence the right shifts and the reflected polynomial 0xA001. A
// length of 0 returns 0xFFFF; the single byte 0x01 gives 0x807E.
unsigned short ModbusCRC16(const unsigned char* data, unsigned long length) {
  unsigned short crc = 0xFFFF;
  for (unsigned long i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 0x0001) {
        crc = static_cast<unsigned short>((crc >> 1) ^ 0xA001);
      } else {
        crc = static_cast<unsigned short>(crc >> 1);
      }
    }
  }
  return crc;
}

std::string TrimStr(const std::string& text) {
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) {
    ++first;
  }
  if (first == text.size()) {
    return std::string();
  }
  std::size_t last = text.size() - 1;
  // Needs no lower bound: text[first] is not blank, so the loop stops there at the latest.
  while (IsBlank(text[last])) {
    --last;
  }
  return text.substr(first, last - first + 1);
}

// Adds to `values` without clearing it, and the returned size includes earlier entries. A repeated
// name keeps its last value. With an empty map, "a:1, b:x:y; c" stores a=1 and b=x:y, skips c and
// returns 2.
int GetNameValues(const std::string& text, std::unordered_map<std::string, std::string>& values) {
  std::size_t position = 0;
  while (!text.empty()) {
    const std::size_t separator = text.find_first_of(";,", position);
    const std::string item = text.substr(
        position, separator == std::string::npos ? std::string::npos : separator - position);
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos) {
      values[TrimStr(item.substr(0, colon))] = TrimStr(item.substr(colon + 1));
    }
    if (separator == std::string::npos) {
      break;
    }
    position = separator + 1;
    if (position >= text.size()) {
      break;
    }
  }
  return static_cast<int>(values.size());
}

}  // namespace kestrane_arm::bt
