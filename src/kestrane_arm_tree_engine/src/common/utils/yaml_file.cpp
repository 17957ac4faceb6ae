/*
 * Loads YAML from a file or a string and gives errors that point at the real cause. The file
 * reader collects the bytes up to a size limit and passes them to the text loader. That loader
 * first runs the parser over the whole text with a handler that builds nothing, and only then
 * builds the node tree. When the first pass fails on an unclosed bracket, a separate scan finds
 * where that bracket was opened.
 */
#include "kestrane_arm_tree_engine/yaml_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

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
      // The null mark keeps yaml-cpp from adding its own position prefix, so the text carries the
      // line itself. Marks count from zero, hence the + 1.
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

std::optional<YAML::Mark> UnclosedFlowAt(const std::string& text, const YAML::Mark& stopped) {
  std::vector<YAML::Mark> open;
  YAML::Mark at;            // line and column of `i`
  bool value_start = true;  // nothing but blanks since a line start, ':', '-', ',', '[' or '{'
  // A null mark has position -1, so the limit is clamped to zero below and to the text's length
  // above.
  const std::size_t end = std::min(text.size(), static_cast<std::size_t>(std::max(0, stopped.pos)));
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    // Reads text[i] to move the mark, so it must run once for each character and before i
    // advances; otherwise at.pos and i drift apart.
    const auto step = [&]() {
      if (text[i] == '\n') {
        ++at.line;
        at.column = 0;
      } else {
        ++at.column;
      }
      ++at.pos;
    };
    // A '#' opens a comment only at the start or after a blank or line break; in "a#b" it is
    // ordinary text.
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i < end && text[i] != '\n') {
        step();
        ++i;
      }
      if (i < end) {
        step();  // the line break
      }
      value_start = true;
      continue;
    }
    // Brackets inside quoted text must not count. In block text a quote opens a string only where
    // a value can start, so the apostrophe in "it's" is passed over.
    if ((c == '"' || c == '\'') && (value_start || !open.empty())) {
      step();
      for (++i; i < end; ++i) {
        // Only double quotes have backslash escapes; in single quotes a doubled '' stands for one
        // quote and does not end the string.
        if (c == '"' && text[i] == '\\' && i + 1 < end) {
          step();
          ++i;
        } else if (text[i] == c) {
          if (c == '\'' && i + 1 < end && text[i + 1] == '\'') {
            step();
            ++i;
          } else {
            break;
          }
        }
        step();
      }
      if (i < end) {
        step();
      }
      value_start = false;
      continue;
    }
    if ((c == '[' || c == '{') && (value_start || !open.empty())) {
      open.push_back(at);
      value_start = true;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
      value_start = false;
    } else if (c == '\n' || c == ':' || c == '-' || c == ',' || c == '?') {
      // In block text a ':' introduces a value only before a blank, a line break or the end, so
      // the '[' in "a:[b" is plain text. Inside an open bracket this test is waived.
      value_start = c != ':' || i + 1 >= text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' ||
                    text[i + 1] == '\n' || !open.empty();
    } else if (c != ' ' && c != '\t' && c != '\r') {
      value_start = false;
    }
    step();
  }
  if (open.empty()) {
    return std::nullopt;
  }
  return open.back();
}

YAML::Node LoadYamlText(const std::string& text, YamlAliases aliases) {
  {
    std::istringstream in(text);
    YAML::Parser parser(in);
    WholeTextCheck check(aliases);
    try {
      // YAML::Load builds only the first document, so this pass is what brings errors in later
      // documents to light.
      while (parser.HandleNextDocument(check)) {
      }
    } catch (const YAML::ParserException& e) {
      // yaml-cpp names the place it stopped at, which is lines after a "[" left open.
      const auto opened = e.msg.find("flow not found") != std::string::npos
                              ? UnclosedFlowAt(text, e.mark)
                              : std::nullopt;
      // If the bracket opened on the line where the parser stopped, its own message is close
      // enough and is rethrown unchanged.
      if (!opened || opened->line == e.mark.line) {
        throw;
      }
      throw YAML::ParserException(
          *opened, std::string("the \"") + text[static_cast<std::size_t>(opened->pos)] +
                       "\" opened here is never closed (the reader stopped at line " +
                       std::to_string(e.mark.line + 1) + ", column " +
                       std::to_string(e.mark.column + 1) + ": " + e.msg + ")");
    }
  }
  return YAML::Load(text);
}

YAML::Node LoadYamlFile(const std::string& path, YamlAliases aliases) {
  const auto fail = [](const std::string& reason) {
    return YAML::Exception(YAML::Mark::null_mark(), "cannot read the file: " + reason);
  };
  errno = 0;
  // The owning pointer closes the file on every way out, including the throws below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw fail(std::strerror(errno));
  std::string text;
  char buffer[65536];
  while (true) {
    const std::size_t read = std::fread(buffer, 1, sizeof(buffer), file.get());
    text.append(buffer, read);
    // Checked after each chunk, so memory exceeds the limit by at most one buffer before the load
    // is refused; a file of exactly the limit is accepted.
    if (text.size() > kMaxYamlFileBytes) {
      throw fail("it is larger than " + std::to_string(kMaxYamlFileBytes / (1024 * 1024)) + " MiB");
    }
    // A short read means either the end or an error, and ferror tells them apart. A file of
    // exactly 65536 bytes takes a second read, which returns 0.
    if (read < sizeof(buffer)) {
      if (std::ferror(file.get())) throw fail(std::strerror(errno));
      break;
    }
  }
  return LoadYamlText(text, aliases);
}

}  // namespace kestrane_arm::bt
