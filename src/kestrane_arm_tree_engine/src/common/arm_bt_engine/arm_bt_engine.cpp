#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "behaviortree_cpp/loggers/groot2_publisher.h"
#include "behaviortree_cpp/utils/shared_library.h"

namespace kestrane_arm::bt {

ArmBTEngine::ArmBTEngine(const std::vector<std::string>& plugins) {
  for (const auto& name : plugins) {
    // "lib" + name + ".so", found through the shared-library search path.
    factory_.registerFromPlugin(BT::SharedLibrary::getOSName(name));
  }
}

ArmBTEngine::~ArmBTEngine() {
  groot_publisher_.reset();
}

BT::Tree ArmBTEngine::CreateTreeFromFile(const std::string& file,
                                         std::shared_ptr<BT::Blackboard> blackboard) {
  // Checked here first: the tree library would recurse without end on an include cycle.
  const TreeFiles walk = WalkTreeFiles(file);
  if (!walk.problem.empty()) {
    throw std::runtime_error(walk.problem);
  }
  return factory_.createTreeFromFile(std::filesystem::path(file), std::move(blackboard));
}

void ArmBTEngine::AddGrootMonitoring(BT::Tree& tree, uint32_t port) {
  // The new publisher is made while the old one is still attached; a failure keeps the old one.
  auto publisher = std::make_shared<BT::Groot2Publisher>(tree, port);
  groot_publisher_ = std::move(publisher);
}

}  // namespace kestrane_arm::bt
