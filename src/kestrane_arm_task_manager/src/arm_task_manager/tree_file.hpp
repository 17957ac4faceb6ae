// Why the tree XML file cannot be loaded, said for the log.
#pragma once

#include <string>

namespace kestrane_arm::detail {

// What keeps `path` from being read as a tree file: empty when it is a regular file that can be
// opened, otherwise the reason ("the file does not exist", "it is not a regular file", ...).
std::string TreeFileProblem(const std::string& path);

// What keeps `main_file` and the files it includes from being read as one tree: a file that is
// missing or not XML, an include cycle, or includes nested too deep. Names the file(s); empty
// when there is none of these.
std::string TreeFilesProblem(const std::string& main_file);

// The reason why building the tree from `main_file` failed, made from the tree library's
// exception text `what`. A node type that no plug-in registers is named together with the file
// (`main_file` or a file it includes) and the line where the tree uses it; any other error with
// what TreeFilesProblem() finds, so the broken file is named whatever the library's wording.
std::string DescribeTreeLoadError(const std::string& main_file, const std::string& what);

}  // namespace kestrane_arm::detail
