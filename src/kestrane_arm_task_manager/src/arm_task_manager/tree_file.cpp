#include "tree_file.hpp"

#include <cstdlib>
#include <fstream>

#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"

namespace kestrane_arm::detail {

namespace {

// Line `number` (counting from 1) of `file`; empty when the file is shorter.
std::string Line(const std::string& file, long number) {
  std::ifstream in(file);
  std::string line;
  for (long i = 1; std::getline(in, line); ++i) {
    if (i == number) {
      return line;
    }
  }
  return std::string();
}

bool NamesNode(const std::string& line, const std::string& id) {
  return line.find("<" + id) != std::string::npos ||
         line.find("ID=\"" + id + "\"") != std::string::npos;
}

}  // namespace

std::string DescribeTreeLoadError(const std::string& main_file, const std::string& what) {
  // The tree library's words for a node type that no plug-in registers.
  static const std::string kAtLine = "Error at line ";
  static const std::string kUnknown = ": -> Node not recognized: ";
  const std::size_t at = what.find(kAtLine);
  const std::size_t unknown = what.find(kUnknown);
  if (at != std::string::npos && unknown != std::string::npos && unknown > at) {
    const std::string number = what.substr(at + kAtLine.size(), unknown - at - kAtLine.size());
    const std::size_t id_begin = unknown + kUnknown.size();
    const std::string id =
        what.substr(id_begin, what.find_first_of(" \n\r\t", id_begin) - id_begin);
    const long line = std::strtol(number.c_str(), nullptr, 10);
    for (const auto& file : bt::WalkTreeFiles(main_file).files) {
      if (NamesNode(Line(file, line), id)) {
        return "unknown node " + id + " (no loaded plug-in registers it) at line " +
               std::to_string(line) + " of " + file;
      }
    }
    return "unknown node " + id + " (no loaded plug-in registers it) at line " +
           std::to_string(line) + " of " + main_file + " or a file it includes";
  }
  // Any other error: the files are checked here, so that the log names the broken one whatever
  // the library's wording.
  const std::string own = bt::WalkTreeFiles(main_file).problem;
  if (!own.empty()) {
    return own == what ? own : own + " (tree library: " + what + ")";
  }
  return what;
}

}  // namespace kestrane_arm::detail
