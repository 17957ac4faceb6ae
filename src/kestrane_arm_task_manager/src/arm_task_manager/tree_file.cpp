#include "tree_file.hpp"

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kestrane_arm::detail {

namespace {

namespace fs = std::filesystem;

// Deeper nesting than this is taken for a mistake: the shipped trees include one level.
constexpr std::size_t kMaxIncludeDepth = 16;

// The files that `<include path="..."/>` elements of `root` name, resolved as the tree library
// does: a relative path against the folder of the file that holds it.
std::vector<fs::path> IncludedFiles(const fs::path& file, const tinyxml2::XMLElement* root) {
  std::vector<fs::path> included;
  for (auto* element = root->FirstChildElement("include"); element != nullptr;
       element = element->NextSiblingElement("include")) {
    const char* path = element->Attribute("path");
    if (path == nullptr) {
      continue;
    }
    fs::path next(path);
    if (next.is_relative()) {
      next = file.parent_path() / next;
    }
    included.push_back(next.lexically_normal());
  }
  return included;
}

std::string Chain(const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& file : files) {
    text += (text.empty() ? "" : " -> ") + file.string();
  }
  return text;
}

// Walks `file` and what it includes, depth first, as the tree library reads them. `chain` holds
// the files that include `file`. Stops at the first problem and returns it (empty: none); every
// file read is added to `files`.
std::string WalkTreeFiles(const fs::path& file, std::vector<fs::path>& chain,
                          std::vector<fs::path>& files) {
  const auto same = [&file](const fs::path& other) {
    std::error_code error;
    return other == file || fs::equivalent(other, file, error);
  };
  if (std::find_if(chain.begin(), chain.end(), same) != chain.end()) {
    chain.push_back(file);
    return "include cycle: " + Chain(chain);
  }
  if (chain.size() >= kMaxIncludeDepth) {
    chain.push_back(file);
    return "includes nested deeper than " + std::to_string(kMaxIncludeDepth) +
           " files: " + Chain(chain);
  }
  const std::string problem = TreeFileProblem(file.string());
  if (!problem.empty()) {
    return chain.empty() ? file.string() + ": " + problem
                         : "included file " + file.string() + " (from " + chain.back().string() +
                               "): " + problem;
  }
  files.push_back(file);
  tinyxml2::XMLDocument document;
  if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
    return "XML error in " + file.string() + " at line " + std::to_string(document.ErrorLineNum()) +
           ": " + document.ErrorName();
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) {
    return "XML error in " + file.string() + ": no root element";
  }
  chain.push_back(file);
  for (const auto& included : IncludedFiles(file, root)) {
    const std::string found = WalkTreeFiles(included, chain, files);
    if (!found.empty()) {
      return found;
    }
  }
  chain.pop_back();
  return std::string();
}

// `file` and the files it includes, in the order the tree library reads them, up to the first
// problem.
std::vector<fs::path> CollectTreeFiles(const fs::path& file) {
  std::vector<fs::path> chain;
  std::vector<fs::path> files;
  (void)WalkTreeFiles(file, chain, files);
  return files;
}

// Line `number` (counting from 1) of `file`; empty when the file is shorter.
std::string Line(const fs::path& file, long number) {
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

std::string TreeFileProblem(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    return "the file does not exist";
  }
  if (!fs::is_regular_file(status)) {
    return fs::is_directory(status) ? "it is a directory, not a file" : "it is not a regular file";
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    return std::string("it cannot be opened: ") + std::strerror(errno);
  }
  return std::string();
}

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
    for (const auto& file : CollectTreeFiles(main_file)) {
      if (NamesNode(Line(file, line), id)) {
        return "unknown node " + id + " (no loaded plug-in registers it) at line " +
               std::to_string(line) + " of " + file.string();
      }
    }
    return "unknown node " + id + " (no loaded plug-in registers it) at line " +
           std::to_string(line) + " of " + main_file + " or a file it includes";
  }
  // Any other error: the files are checked here, so that the log names the broken one whatever
  // the library's wording.
  const std::string own = TreeFilesProblem(main_file);
  if (!own.empty()) {
    return own == what ? own : own + " (tree library: " + what + ")";
  }
  return what;
}

std::string TreeFilesProblem(const std::string& main_file) {
  std::vector<fs::path> chain;
  std::vector<fs::path> files;
  return WalkTreeFiles(fs::path(main_file).lexically_normal(), chain, files);
}

}  // namespace kestrane_arm::detail
