#include "kestrane_arm_tree_engine/yaml_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

namespace kestrane_arm::bt {

namespace {

// Walks every document of a text through its parser events, keeping nothing.
class WholeTextCheck : public YAML::EventHandler {
 public:
  explicit WholeTextCheck(YamlAliases aliases) : aliases_(aliases) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // A document that starts where the one before it started consumed nothing: yaml-cpp stops
    // on a token no value can start with (a ',') and would read it as an empty document again
    // and again.
    if (documents_ > 0 && mark.pos == last_start_.pos) {
      throw YAML::ParserException(mark, "no value can start here");
    }
    ++documents_;
    last_start_ = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    if (aliases_ == YamlAliases::kRefused) {
      throw YAML::Exception(YAML::Mark::null_mark(),
                            "Will not support aliasing at line " + std::to_string(mark.line + 1));
    }
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  YamlAliases aliases_;
  std::size_t documents_ = 0;
  YAML::Mark last_start_;
};

}  // namespace

YAML::Node LoadYamlText(const std::string& text, YamlAliases aliases) {
  {
    std::istringstream in(text);
    YAML::Parser parser(in);
    WholeTextCheck check(aliases);
    while (parser.HandleNextDocument(check)) {
    }
  }
  return YAML::Load(text);
}

YAML::Node LoadYamlFile(const std::string& path, YamlAliases aliases) {
  const auto fail = [](const std::string& reason) {
    return YAML::Exception(YAML::Mark::null_mark(), "cannot read the file: " + reason);
  };
  errno = 0;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw fail(std::strerror(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    const std::size_t read = std::fread(buffer, 1, sizeof(buffer), file.get());
    text.append(buffer, read);
    if (text.size() > kMaxYamlFileBytes) {
      throw fail("it is larger than " + std::to_string(kMaxYamlFileBytes / (1024 * 1024)) + " MiB");
    }
    if (read < sizeof(buffer)) {
      if (std::ferror(file.get())) throw fail(std::strerror(errno));
      break;
    }
  }
  return LoadYamlText(text, aliases);
}

}  // namespace kestrane_arm::bt
