// Reading the YAML files a user hands the programs (params files, the task and arm
// configurations, tool trajectories) in bounded time and memory, whatever their bytes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kestrane_arm::bt {

// The largest YAML file the programs read: their files hold a few kilobytes.
constexpr std::size_t kMaxYamlFileBytes = 4 * 1024 * 1024;

// Whether an alias ("*name") may stand in the file. A params file may hold none, as ROS reads it.
enum class YamlAliases { kAllowed, kRefused };

// Where the "[" or "{" opened that is still open at `stopped` (a place in `text`), as the YAML
// reader reads the text (not in quotes or comments, and in a block only where a value begins);
// nullopt when none is open there.
std::optional<YAML::Mark> UnclosedFlowAt(const std::string& text, const YAML::Mark& stopped);

// The first document of `text`, as YAML::Load gives it, once the whole text has been read through
// without building anything. Throws YAML::Exception whose text names the line: for a syntax
// error (for a "[" or "{" never closed, the line where it opened as well as where the reader
// stopped), for a token that no value can start with (a leading ',', on which yaml-cpp would read
// empty documents for ever) and, with YamlAliases::kRefused, for an alias ("Will not support
// aliasing at line N").
YAML::Node LoadYamlText(const std::string& text, YamlAliases aliases = YamlAliases::kAllowed);

// The same for the file at `path`. A file that cannot be read throws YAML::Exception with the
// reason ("cannot read the file: Permission denied"), as does one larger than kMaxYamlFileBytes.
YAML::Node LoadYamlFile(const std::string& path, YamlAliases aliases = YamlAliases::kAllowed);

}  // namespace kestrane_arm::bt
