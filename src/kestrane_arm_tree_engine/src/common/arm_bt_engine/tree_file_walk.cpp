// The walk over a tree file and the files it includes, made before the tree library reads them.
#include <tinyxml2.h>

#include <algorithm>
#include <ament_index_cpp/get_package_prefix.hpp>
#include <ament_index_cpp/get_package_share_directory.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"

namespace kestrane_arm::bt {

namespace {

namespace fs = std::filesystem;

// Deeper nesting than this is taken for a mistake: the shipped trees include one level.
constexpr std::size_t kMaxIncludeDepth = 16;

// `path` without "." and "..", resolved as the operating system resolves it: a ".." leaves the
// folder a symbolic link points to, not the folder that holds the link, so such a link is
// resolved before its ".." is taken out. Other links are kept as they are named.
fs::path ResolvedPath(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part != ".." || out.empty() || out.filename() == "..") {
      out /= part;
      continue;
    }
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(out, error))) {
      const fs::path target = fs::canonical(out, error);
      if (!error) {
        out = target;
      }
    }
    if (out.has_relative_path()) {
      out = out.parent_path();
    }
  }
  return out;
}

std::string Chain(const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& file : files) {
    text += (text.empty() ? "" : " -> ") + file.string();
  }
  return text;
}

class Walk {
 public:
  // Reads `file` and what it includes, depth first, as the tree library does. Returns the first
  // problem (empty: none).
  std::string Visit(const fs::path& file) {
    const auto same = [&file](const fs::path& other) {
      std::error_code error;
      return other == file || fs::equivalent(other, file, error);
    };
    if (std::find_if(chain_.begin(), chain_.end(), same) != chain_.end()) {
      chain_.push_back(file);
      return "include cycle: " + Chain(chain_);
    }
    if (chain_.size() >= kMaxIncludeDepth) {
      chain_.push_back(file);
      return "includes nested deeper than " + std::to_string(kMaxIncludeDepth) +
             " files: " + Chain(chain_);
    }
    const std::string problem = TreeFileProblem(file.string());
    if (!problem.empty()) {
      return chain_.empty()
                 ? file.string() + ": " + problem
                 : "included file " + file.string() + " (from " + Chain(chain_) + "): " + problem;
    }
    files_.push_back(file.string());
    const std::string included_from =
        chain_.empty() ? std::string() : " (included from " + Chain(chain_) + ")";
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
      return "XML error in " + file.string() + " at line " +
             std::to_string(document.ErrorLineNum()) + ": " + document.ErrorName() + included_from;
    }
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) {
      return "XML error in " + file.string() + ": no root element" + included_from;
    }
    chain_.push_back(file);
    for (auto* element = root->FirstChildElement("include"); element != nullptr;
         element = element->NextSiblingElement("include")) {
      const char* path = element->Attribute("path");
      if (path == nullptr) {
        return "include without a path at line " + std::to_string(element->GetLineNum()) + " of " +
               file.string() + included_from;
      }
      fs::path next(path);
      // As the library built for ROS 2: `ros_pkg` is ignored for an absolute path.
      const char* package = element->Attribute("ros_pkg");
      if (package != nullptr && next.is_relative()) {
        try {
          next = fs::path(ament_index_cpp::get_package_share_directory(package)) / next;
        } catch (const ament_index_cpp::PackageNotFoundError&) {
          return Unresolved(next, package, "the package is not installed (not in the ament index)");
        } catch (const std::exception& e) {
          return Unresolved(next, package, e.what());
        }
      }
      if (next.is_relative()) {
        next = file.parent_path() / next;
      }
      const std::string found = Visit(ResolvedPath(next));
      if (!found.empty()) {
        return found;
      }
    }
    chain_.pop_back();
    return std::string();
  }

  std::vector<std::string>& files() { return files_; }

 private:
  std::string Unresolved(const fs::path& path, const char* package, const std::string& why) const {
    return "included file " + path.string() + " of package " + package + " (from " + Chain(chain_) +
           "): " + why;
  }

  std::vector<fs::path> chain_;  // the files that include the one being read, main file first
  std::vector<std::string> files_;
};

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

TreeFiles WalkTreeFiles(const std::string& main_file) {
  Walk walk;
  TreeFiles result;
  result.problem = walk.Visit(ResolvedPath(main_file));
  result.files = std::move(walk.files());
  return result;
}

}  // namespace kestrane_arm::bt
