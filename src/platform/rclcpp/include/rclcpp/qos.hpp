/*
 * Holds the delivery settings of a publisher or subscription as a plain C profile behind a
 * chainable C++ class. The scoped C++ enums borrow the numbers of the C enums, so QoS converts
 * between the two with plain casts. A QoSInitialization supplies history and depth, a preset
 * profile supplies reliability and durability, and the QoS constructor merges them into one stored
 * profile. The preset classes at the end differ just in the arguments they pass to that
 * constructor. Values are stored as given, with no check that a combination makes sense.
 */
#ifndef RCLCPP__QOS_HPP_
#define RCLCPP__QOS_HPP_

#include <cstddef>

#ifndef RMW__TYPES_H_
// These C types are declared here just when RMW__TYPES_H_ is not defined, so they do not clash
// with a header that already brings them.
typedef enum rmw_qos_history_policy_e {
  RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  RMW_QOS_POLICY_HISTORY_UNKNOWN
} rmw_qos_history_policy_t;

typedef enum rmw_qos_reliability_policy_e {
  RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  RMW_QOS_POLICY_RELIABILITY_UNKNOWN
} rmw_qos_reliability_policy_t;

// As with the other two enums, the UNKNOWN value has no counterpart in the scoped C++ enum.
typedef enum rmw_qos_durability_policy_e {
  RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  RMW_QOS_POLICY_DURABILITY_VOLATILE,
  RMW_QOS_POLICY_DURABILITY_UNKNOWN
} rmw_qos_durability_policy_t;

/// The part of a middleware QoS profile that the in-process graph honours.
typedef struct rmw_qos_profile_s {
  rmw_qos_history_policy_t history;
  // Counts messages. The keep-all helpers and the system default profile store 0 here.
  size_t depth;
  rmw_qos_reliability_policy_t reliability;
  rmw_qos_durability_policy_t durability;
} rmw_qos_profile_t;

// Identifies one request to a service callback. Service writes its own 8-byte key into the front
// of writer_guid when the answer is deferred.
typedef struct rmw_request_id_s {
  signed char writer_guid[16];
  long long sequence_number;  // NOLINT(runtime/int)
} rmw_request_id_t;

// The initialisers are positional: history, depth, reliability, durability. Reordering the struct
// fields would silently change the meaning of depth or fail to compile.
static const rmw_qos_profile_t rmw_qos_profile_default = {RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10,
                                                          RMW_QOS_POLICY_RELIABILITY_RELIABLE,
                                                          RMW_QOS_POLICY_DURABILITY_VOLATILE};
static const rmw_qos_profile_t rmw_qos_profile_services_default = {
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE,
    RMW_QOS_POLICY_DURABILITY_VOLATILE};
// Keeps a short queue of 5 and accepts loss, unlike the reliable default with 10.
static const rmw_qos_profile_t rmw_qos_profile_sensor_data = {
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 5, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
    RMW_QOS_POLICY_DURABILITY_VOLATILE};
static const rmw_qos_profile_t rmw_qos_profile_parameters = {RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000,
                                                             RMW_QOS_POLICY_RELIABILITY_RELIABLE,
                                                             RMW_QOS_POLICY_DURABILITY_VOLATILE};
// Leaves each policy at its system default value; the depth of 0 comes with it and is not a
// keep-last length chosen here.
static const rmw_qos_profile_t rmw_qos_profile_system_default = {
    RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 0, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
    RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT};
#endif

namespace rclcpp {

// The numbers must stay equal to those of the C enum, because QoS casts in both directions without
// a lookup.
enum class HistoryPolicy {
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
};
enum class ReliabilityPolicy {
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
};
enum class DurabilityPolicy {
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
};

// Carries just history and depth, the pair that has to be chosen together. Reliability and
// durability come from the profile given to QoS.
struct QoSInitialization {
  rmw_qos_history_policy_t history_policy;
  size_t depth;
  QoSInitialization(rmw_qos_history_policy_t policy, size_t d) : history_policy(policy), depth(d) {}
  // Drops the reliability and durability of the profile, so a caller that wants those too must
  // also pass the profile to the QoS constructor, as the preset classes do.
  static QoSInitialization from_rmw(const rmw_qos_profile_t& profile) {
    return QoSInitialization(profile.history, profile.depth);
  }
};

struct KeepLast : public QoSInitialization {
  explicit KeepLast(size_t depth) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {}
};

// Stores depth 0, the same pair of values that QoS::keep_all() sets, so both ways of asking
// compare equal.
struct KeepAll : public QoSInitialization {
  KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}
};

/// Quality of service of a publisher or subscription. The in-process graph keeps at most
/// `depth` unread messages per subscription (keep-last) and replays the last `depth` messages of
/// transient-local publishers to transient-local subscriptions.
class QoS {
 public:
  // The profile is copied first and its history and depth are then overwritten. For example,
  // KeepLast(3) with rmw_qos_profile_sensor_data gives keep-last 3, best effort and volatile; the
  // 5 of the profile is lost.
  explicit QoS(const QoSInitialization& qos_initialization,
               const rmw_qos_profile_t& initial_profile = rmw_qos_profile_default)
      : profile_(initial_profile) {
    profile_.history = qos_initialization.history_policy;
    profile_.depth = qos_initialization.depth;
  }
  // A bare number means keep-last with that depth on top of the default profile, so 10 gives a
  // reliable, volatile QoS.
  QoS(size_t history_depth)  // NOLINT: implicit, as in create_publisher<M>("t", 10)
      : QoS(KeepLast(history_depth)) {}

  // Gives direct write access to the stored profile; changes made through the reference show up in
  // the getters and in comparisons at once.
  rmw_qos_profile_t& get_rmw_qos_profile() { return profile_; }
  const rmw_qos_profile_t& get_rmw_qos_profile() const { return profile_; }

  // Changes the policy alone and keeps the depth. QoS(10).history(HistoryPolicy::KeepAll) still
  // has depth 10 and so differs from QoS(10).keep_all(), which has 0.
  QoS& history(HistoryPolicy policy) {
    profile_.history = static_cast<rmw_qos_history_policy_t>(policy);
    return *this;
  }
  // Returns the object itself, like the other setters, so calls can be chained:
  // QoS(1).keep_last(5).best_effort().
  QoS& keep_last(size_t depth) {
    profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    profile_.depth = depth;
    return *this;
  }
  QoS& keep_all() {
    profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
    profile_.depth = 0;
    return *this;
  }
  QoS& reliability(ReliabilityPolicy policy) {
    profile_.reliability = static_cast<rmw_qos_reliability_policy_t>(policy);
    return *this;
  }
  QoS& reliable() { return reliability(ReliabilityPolicy::Reliable); }
  QoS& best_effort() { return reliability(ReliabilityPolicy::BestEffort); }
  QoS& durability(DurabilityPolicy policy) {
    profile_.durability = static_cast<rmw_qos_durability_policy_t>(policy);
    return *this;
  }
  QoS& durability_volatile() { return durability(DurabilityPolicy::Volatile); }
  QoS& transient_local() { return durability(DurabilityPolicy::TransientLocal); }

  size_t depth() const { return profile_.depth; }
  // A profile that holds the UNKNOWN value gives a result that matches none of the named
  // enumerators, so a switch over them needs a default branch.
  HistoryPolicy history() const { return static_cast<HistoryPolicy>(profile_.history); }
  ReliabilityPolicy reliability() const {
    return static_cast<ReliabilityPolicy>(profile_.reliability);
  }
  DurabilityPolicy durability() const { return static_cast<DurabilityPolicy>(profile_.durability); }

  // Compares the stored fields as they are. Depth counts even under keep-all, where two objects
  // can differ in nothing else.
  bool operator==(const QoS& o) const {
    return profile_.history == o.profile_.history && profile_.depth == o.profile_.depth &&
           profile_.reliability == o.profile_.reliability &&
           profile_.durability == o.profile_.durability;
  }
  bool operator!=(const QoS& o) const { return !(*this == o); }

 private:
  rmw_qos_profile_t profile_;
};

// Adds no members, like the other preset classes, so copying it into a plain QoS loses nothing.
class SystemDefaultsQoS : public QoS {
 public:
  explicit SystemDefaultsQoS(
      const QoSInitialization& init = QoSInitialization::from_rmw(rmw_qos_profile_system_default))
      : QoS(init, rmw_qos_profile_system_default) {}
};

class SensorDataQoS : public QoS {
 public:
  // Passing another init replaces history and depth but keeps best effort and volatile:
  // SensorDataQoS(KeepLast(1)) has depth 1 and is still best effort.
  explicit SensorDataQoS(
      const QoSInitialization& init = QoSInitialization::from_rmw(rmw_qos_profile_sensor_data))
      : QoS(init, rmw_qos_profile_sensor_data) {}
};

class ServicesQoS : public QoS {
 public:
  explicit ServicesQoS(
      const QoSInitialization& init = QoSInitialization::from_rmw(rmw_qos_profile_services_default))
      : QoS(init, rmw_qos_profile_services_default) {}
};

// With the default argument this keeps up to 1000 messages and is reliable and volatile.
class ParametersQoS : public QoS {
 public:
  explicit ParametersQoS(
      const QoSInitialization& init = QoSInitialization::from_rmw(rmw_qos_profile_parameters))
      : QoS(init, rmw_qos_profile_parameters) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__QOS_HPP_
