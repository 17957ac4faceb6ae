#include "tree_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace kestrane_arm::detail {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxIncludeDepth = 8;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `file` and the files it includes, in the order the tree library reads them.
void CollectTreeFiles(const fs::path& file, int depth, std::set<fs::path>& seen,
                      std::vector<fs::path>& files) {
  if (depth > kMaxIncludeDepth || !seen.insert(file.lexically_normal()).second) {
    return;
  }
  files.push_back(file);
  // <include path="..."/> elements; the tree library resolves a relative path against the folder
  // of the file that holds it.
  const std::string text = ReadText(file);
  for (std::size_t at = text.find("<include"); at != std::string::npos;
       at = text.find("<include", at + 1)) {
    const std::size_t end = text.find('>', at);
    const std::string element = text.substr(at, end == std::string::npos ? end : end - at);
    const std::size_t key = element.find("path=\"");
    if (key == std::string::npos) {
      continue;
    }
    const std::size_t begin = key + 6;
    const std::size_t close = element.find('"', begin);
    if (close == std::string::npos) {
      continue;
    }
    fs::path included(element.substr(begin, close - begin));
    if (included.is_relative()) {
      included = file.parent_path() / included;
    }
    CollectTreeFiles(included, depth + 1, seen, files);
  }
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
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    CollectTreeFiles(main_file, 0, seen, files);
    for (const auto& file : files) {
      if (NamesNode(Line(file, line), id)) {
        return "unknown node " + id + " (no loaded plug-in registers it) at line " +
               std::to_string(line) + " of " + file.string();
      }
    }
    return "unknown node " + id + " (no loaded plug-in registers it) at line " +
           std::to_string(line) + " of " + main_file + " or a file it includes";
  }
  if (what.find("Failed to load the XML file") != std::string::npos ||
      what.find("Failed to load the included file") != std::string::npos ||
      what.find("Error parsing the XML") != std::string::npos) {
    return "XML error: " + what;
  }
  return what;
}

}  // namespace kestrane_arm::detail
