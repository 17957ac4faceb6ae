// Why the tree XML file cannot be loaded, said for the log.
#pragma once

#include <string>

namespace kestrane_arm::detail {

// The reason why building the tree from `main_file` failed, made from the tree engine's exception
// text `what`. A node type that no plug-in registers is named together with the file
// (`main_file` or a file it includes) and the line where the tree uses it; any other error with
// what the engine's walk over the files (bt::WalkTreeFiles) finds, so the broken file is named
// whatever the library's wording.
std::string DescribeTreeLoadError(const std::string& main_file, const std::string& what);

}  // namespace kestrane_arm::detail
