// The tree engine of the task manager: loads the node plug-ins into one tree factory and builds
// trees from XML files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "behaviortree_cpp/bt_factory.h"

namespace BT {
class Groot2Publisher;
}  // namespace BT

namespace kestrane_arm::bt {

class ArmBTEngine {
 public:
  // Loads every plug-in of `plugins`, in list order, as "lib" + name + ".so" from the
  // shared-library search path. Errors of the tree library (a library that cannot be loaded, an ID
  // registered twice) leave the constructor; the plug-ins after the failing one are not loaded.
  explicit ArmBTEngine(const std::vector<std::string>& plugins);
  virtual ~ArmBTEngine();

  ArmBTEngine(const ArmBTEngine&) = delete;
  ArmBTEngine& operator=(const ArmBTEngine&) = delete;

  // Builds the main tree of the XML file with `blackboard` as its root blackboard. Errors of the
  // tree library leave it unchanged.
  BT::Tree CreateTreeFromFile(const std::string& file, std::shared_ptr<BT::Blackboard> blackboard);

  // Attaches a Groot2 publisher to `tree` on `port`, replacing the one attached before (which stays
  // when creating the new one fails).
  void AddGrootMonitoring(BT::Tree& tree, uint32_t port);

 private:
  BT::BehaviorTreeFactory factory_;
  std::shared_ptr<BT::Groot2Publisher> groot_publisher_;
};

}  // namespace kestrane_arm::bt
