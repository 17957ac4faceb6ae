// The tree engine of the task manager: loads the node plug-ins into one tree factory and builds
// trees from XML files, whose includes it walks first.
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

// What keeps `path` from being read as a tree file: empty when it is a regular file that can be
// opened, otherwise the reason ("the file does not exist", "it is a directory, not a file", "it is
// not a regular file", "it cannot be opened: ...").
std::string TreeFileProblem(const std::string& path);

// The files one tree file is made of, as the tree library reads them.
struct TreeFiles {
  std::vector<std::string> files;  // the main file, then what it includes, depth first
  std::string problem;             // why the walk stopped there; empty when every file was read
};

// Reads `main_file` and, depth first, every file its `<include>` elements name, resolved as the
// tree library resolves them: `path` relative to the folder of the file that holds the include,
// or, with `ros_pkg` and a relative `path`, relative to that package's share folder found through
// the ament index. The tree library follows includes without end (a file that includes itself,
// directly or through others, overflows its stack); the walk stops at the first problem and says
// which file and which chain of includes: a file that is missing or no XML, an include without a
// path, a package that is not installed, an include cycle, or includes nested deeper than 16 files.
TreeFiles WalkTreeFiles(const std::string& main_file);

class ArmBTEngine {
 public:
  // Loads every plug-in of `plugins`, in list order, as "lib" + name + ".so" from the
  // shared-library search path. Errors of the tree library (a library that cannot be loaded, an ID
  // registered twice) leave the constructor; the plug-ins after the failing one are not loaded.
  explicit ArmBTEngine(const std::vector<std::string>& plugins);
  virtual ~ArmBTEngine();

  ArmBTEngine(const ArmBTEngine&) = delete;
  ArmBTEngine& operator=(const ArmBTEngine&) = delete;

  // Builds the main tree of the XML file with `blackboard` as its root blackboard. The files are
  // walked first (WalkTreeFiles): a problem found there leaves as std::runtime_error with the
  // walk's text, and the tree library never sees the file. Errors of the tree library leave it
  // unchanged.
  BT::Tree CreateTreeFromFile(const std::string& file, std::shared_ptr<BT::Blackboard> blackboard);

  // Attaches a Groot2 publisher to `tree` on `port`, replacing the one attached before (which stays
  // when creating the new one fails).
  void AddGrootMonitoring(BT::Tree& tree, uint32_t port);

 private:
  BT::BehaviorTreeFactory factory_;
  std::shared_ptr<BT::Groot2Publisher> groot_publisher_;
};

}  // namespace kestrane_arm::bt
