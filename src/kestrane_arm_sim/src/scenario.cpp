#include "kestrane_arm_sim/scenario.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

#include "kestrane_arm_sim/sim_world.hpp"
#include "kestrane_arm_sim/status_codes.hpp"
#include "kestrane_arm_tree_engine/yaml_file.hpp"

namespace kestrane_arm_sim {

namespace {

std::string Line(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string()
                               : " (line " + std::to_string(node.Mark().line + 1) + ")";
}

std::string Quoted(const YAML::Node& node) {
  if (node.IsScalar()) {
    return "\"" + node.Scalar() + "\"";
  }
  return node.IsSequence() ? "a list" : node.IsMap() ? "a map" : "no value";
}

// Reads the values of one part of the scenario (the file, or one goal); every error names the
// part and the key.
class Reader {
 public:
  explicit Reader(std::string context) : context_(std::move(context)) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& problem,
                         const YAML::Node& at) const {
    throw ScenarioError(context_ + ": " + key + ": " + problem + Line(at));
  }

  void Keys(const YAML::Node& map, const std::string& where,
            std::initializer_list<const char*> keys) const {
    std::string known;
    for (const char* key : keys) {
      known += (known.empty() ? "" : ", ") + std::string(key);
    }
    if (!map.IsMap()) {
      Fail(where, "a map is expected (keys: " + known + "), not " + Quoted(map), map);
    }
    for (const auto& item : map) {
      const std::string key = item.first.Scalar();
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
        const std::string shown = key.empty() ? "\"\" (an empty key)" : key;
        Fail(where.empty() ? shown : where + "." + shown, "unknown key; known keys: " + known,
             item.first);
      }
    }
  }

  std::string Text(const YAML::Node& node, const std::string& key) const {
    if (!node.IsScalar()) {
      Fail(key, "a text is expected, not " + Quoted(node), node);
    }
    return node.Scalar();
  }

  int64_t Integer(const YAML::Node& node, const std::string& key, int64_t low, int64_t high) const {
    int64_t value = 0;
    if (!node.IsScalar() || !YAML::convert<int64_t>::decode(node, value)) {
      Fail(key, "a whole number is expected, not " + Quoted(node), node);
    }
    if (value < low || value > high) {
      Fail(key,
           std::to_string(value) + " is outside " + std::to_string(low) + " to " +
               std::to_string(high),
           node);
    }
    return value;
  }

  int32_t Int32(const YAML::Node& node, const std::string& key) const {
    return static_cast<int32_t>(Integer(node, key, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max()));
  }

  bool Bool(const YAML::Node& node, const std::string& key) const {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      Fail(key, "true or false is expected, not " + Quoted(node), node);
    }
    return value;
  }

  double Number(const YAML::Node& node, const std::string& key) const {
    double value = 0.0;
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, value) || !std::isfinite(value)) {
      Fail(key, "a number is expected, not " + Quoted(node), node);
    }
    return value;
  }

  std::vector<std::pair<double, double>> Objects(const YAML::Node& node,
                                                 const std::string& key) const {
    if (!node.IsSequence()) {
      Fail(key, "a list of [x, y] is expected, not " + Quoted(node), node);
    }
    std::vector<std::pair<double, double>> objects;
    for (const auto& xy : node) {
      if (!xy.IsSequence() || xy.size() != 2) {
        Fail(key, "each object is [x, y], not " + Quoted(xy), xy);
      }
      objects.emplace_back(Number(xy[0], key), Number(xy[1], key));
    }
    return objects;
  }

  // Robot state keys of a "robot" map or an event; `prefix` is "robot." or "events[N].".
  void RobotKeys(const YAML::Node& map, const std::string& prefix, RobotChange& change) const {
    if (const auto node = map["emergency_stop"]) {
      change.emergency_stop = Bool(node, prefix + "emergency_stop");
    }
    if (const auto node = map["tool_id"]) {
      change.tool_id = Int32(node, prefix + "tool_id");
    }
    if (const auto node = map["objects"]) {
      change.objects = Objects(node, prefix + "objects");
    }
  }

 private:
  std::string context_;
};

ScenarioGoal ReadGoal(const YAML::Node& item, const std::string& context) {
  const Reader reader(context);
  reader.Keys(item, "",
              {"title", "task_mode", "task_name", "task_index", "cubicle_uuid", "map_id",
               "retract_arm", "trash", "robot", "peers", "events", "timeout_s", "expect"});
  ScenarioGoal goal;
  auto& fields = goal.goal;
  if (item["title"]) goal.title = reader.Text(item["title"], "title");
  if (item["task_mode"]) fields.task_mode = reader.Int32(item["task_mode"], "task_mode");
  if (item["task_name"]) fields.task_name = reader.Text(item["task_name"], "task_name");
  if (item["task_index"]) fields.task_index = reader.Int32(item["task_index"], "task_index");
  if (item["cubicle_uuid"]) fields.cubicle_uuid = reader.Text(item["cubicle_uuid"], "cubicle_uuid");
  if (item["map_id"]) fields.map_id = reader.Text(item["map_id"], "map_id");
  if (item["retract_arm"]) fields.retract_arm = reader.Bool(item["retract_arm"], "retract_arm");
  if (const auto trash = item["trash"]) {
    reader.Keys(trash, "trash", {"class_id", "location", "mainaxis_type", "is_transparent"});
    auto& info = fields.aim_trash_info;
    if (trash["class_id"])
      info.class_id = reader.Integer(trash["class_id"], "trash.class_id", 0, 255);
    if (trash["location"])
      info.location = reader.Integer(trash["location"], "trash.location", 0, 255);
    if (trash["mainaxis_type"]) {
      info.mainaxis_type = reader.Integer(trash["mainaxis_type"], "trash.mainaxis_type", 0, 255);
    }
    if (trash["is_transparent"]) {
      info.is_transparent = reader.Bool(trash["is_transparent"], "trash.is_transparent");
    }
  }
  if (const auto robot = item["robot"]) {
    reader.Keys(robot, "robot", {"emergency_stop", "tool_id", "objects"});
    goal.robot.emplace();
    reader.RobotKeys(robot, "robot.", *goal.robot);
  }
  if (const auto peers = item["peers"]) {
    if (!peers.IsMap()) reader.Fail("peers", "a map of peer settings is expected", peers);
    goal.peers = peers;
  }
  if (const auto timeout = item["timeout_s"]) {
    goal.timeout = std::chrono::seconds(reader.Integer(timeout, "timeout_s", 1, 24 * 3600));
  }
  if (const auto events = item["events"]) {
    if (!events.IsSequence()) reader.Fail("events", "a list of events is expected", events);
    for (std::size_t i = 0; i < events.size(); ++i) {
      const YAML::Node event = events[i];
      const std::string name = "events[" + std::to_string(i) + "]";
      reader.Keys(event, name, {"after_ms", "emergency_stop", "tool_id", "objects", "cancel"});
      ScenarioEvent parsed;
      if (!event["after_ms"]) reader.Fail(name, "\"after_ms\" is missing", event);
      parsed.after = std::chrono::milliseconds(
          reader.Integer(event["after_ms"], name + ".after_ms", 0, 24 * 3600 * 1000));
      if (parsed.after >= goal.timeout) {
        reader.Fail(name + ".after_ms",
                    std::to_string(parsed.after.count()) +
                        " ms is not before the goal's time-out (" +
                        std::to_string(goal.timeout.count()) + " s): the event could never happen",
                    event["after_ms"]);
      }
      reader.RobotKeys(event, name + ".", parsed.robot);
      if (event["cancel"]) parsed.cancel = reader.Bool(event["cancel"], name + ".cancel");
      if (!parsed.cancel && !parsed.robot.emergency_stop && !parsed.robot.tool_id &&
          !parsed.robot.objects) {
        reader.Fail(name, "the event changes nothing", event);
      }
      goal.events.push_back(parsed);
    }
    std::stable_sort(
        goal.events.begin(), goal.events.end(),
        [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.after < b.after; });
  }
  if (const auto expect = item["expect"]) {
    reader.Keys(expect, "expect",
                {"result", "success", "status_code", "message", "trace", "motion_after_event"});
    auto& e = goal.expect;
    if (expect["result"]) {
      e.result = reader.Text(expect["result"], "expect.result");
      if (*e.result == "canceled") {
        reader.Fail("expect.result",
                    "\"canceled\" never happens: a goal whose task ran ends as succeeded, also "
                    "after a cancel request (expect success: false); only a goal whose task "
                    "cannot be configured ends as aborted",
                    expect["result"]);
      }
      if (*e.result != "succeeded" && *e.result != "aborted" && *e.result != "rejected") {
        reader.Fail("expect.result",
                    Quoted(expect["result"]) + " is none of succeeded, aborted, rejected",
                    expect["result"]);
      }
    }
    if (expect["success"]) e.success = reader.Bool(expect["success"], "expect.success");
    if (expect["status_code"]) {
      e.status_code = reader.Int32(expect["status_code"], "expect.status_code");
      if (StatusCodeMeaning(*e.status_code).empty()) {
        reader.Fail("expect.status_code",
                    std::to_string(*e.status_code) +
                        " is no status code the task manager reports (the table is in "
                        "kestrane_arm_sim/src/status_codes.cpp)",
                    expect["status_code"]);
      }
    }
    if (expect["message"]) e.message = reader.Text(expect["message"], "expect.message");
    if (const auto trace = expect["trace"]) {
      if (!trace.IsSequence())
        reader.Fail("expect.trace", "a list of step names is expected", trace);
      e.trace.emplace();
      for (const auto& step : trace) {
        e.trace->push_back(reader.Text(step, "expect.trace"));
      }
      const auto& fields = goal.goal;
      if (fields.task_mode != 5 || fields.task_name.empty() || fields.task_name == "retract_arm") {
        reader.Fail("expect.trace",
                    "only a goal of task mode 5 (not the retract task) records the flow \"toilet\"",
                    trace);
      }
    }
    if (const auto index = expect["motion_after_event"]) {
      if (goal.events.empty()) {
        reader.Fail("expect.motion_after_event", "the goal has no events to wait for", index);
      }
      e.motion_after_event = static_cast<std::size_t>(reader.Integer(
          index, "expect.motion_after_event", 0, static_cast<int64_t>(goal.events.size()) - 1));
    }
    if (e.result == std::string("rejected")) {
      for (const char* key : {"success", "status_code", "message"}) {
        if (expect[key]) {
          reader.Fail(std::string("expect.") + key, "a rejected goal has no result to compare with",
                      expect[key]);
        }
      }
      if (!goal.events.empty()) {
        reader.Fail("events", "a rejected goal never runs: its events could never happen",
                    item["events"]);
      }
    }
    if (e.result == std::string("aborted") && e.success == true) {
      reader.Fail("expect.success", "an aborted goal never has success true", expect["success"]);
    }
  }
  if (!item["task_mode"]) {
    reader.Fail("task_mode",
                "missing: every goal gives its task mode (5: a task, 6: a tool change; the others "
                "run no task)",
                item);
  }
  return goal;
}

// The closing quote of the quoted text that opens at `open`, or npos when the text never closes
// it. The YAML reader takes the end of the file as the close of a quote opened on the last line.
std::size_t ClosingQuote(const std::string& text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside a single-quoted text
      } else {
        return i;
      }
    }
  }
  return std::string::npos;
}

// Where the value of a node that the reader marks at `pos` begins: the reader's mark comes before
// the node's tag and anchor (and the spaces, line breaks and comments between them and the value).
std::size_t ValueStart(const std::string& text, std::size_t pos) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (pos < text.size()) {
    const char c = text[pos];
    if (blank(c)) {
      ++pos;
    } else if (c == '#') {
      pos = text.find('\n', pos);
    } else if (c == '!' || c == '&') {
      while (pos < text.size() && !blank(text[pos])) ++pos;
    } else {
      break;
    }
  }
  return pos;
}

std::string At(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// The reader's syntax errors say nothing of a tab in the indentation ("illegal block entry"):
// names it when the line the reader stopped on, or the one before, is indented with one.
std::string TabHint(const std::string& text, int stopped_line) {
  std::size_t start = 0;
  for (int line = 0; line <= stopped_line && start <= text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::size_t indent_end = text.find_first_not_of(" \t", start);
    if (line + 1 >= stopped_line && indent_end != std::string::npos && indent_end < end &&
        text.find('\t', start) < indent_end) {
      return "; line " + std::to_string(line + 1) +
             " is indented with a tab: YAML indents with spaces only";
    }
    start = end + 1;
  }
  return "";
}

// Line and column of a place in `text`.
std::string At(const std::string& text, std::size_t pos) {
  const std::size_t line_start = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
  const std::size_t column = line_start == std::string::npos ? pos : pos - line_start - 1;
  return "line " + std::to_string(1 + std::count(text.begin(), text.begin() + pos, '\n')) +
         ", column " + std::to_string(column + 1);
}

// Checks the text of a scenario as the YAML reader reads it, visiting each node once (an alias
// is one visit, however large the node it names): one document; every quote closed; no key given
// twice in one map, which the reader would take from its first line without a word; and no
// aliases that grow the scenario past kMaxValues values once expanded (each list of aliases to a
// list of aliases multiplies) or that name the node they are in.
class TextCheck : public YAML::EventHandler {
 public:
  static constexpr uint64_t kMaxValues = 100000;

  TextCheck(const std::string& text, const std::string& path) : text_(text), path_(path) {}

  // Throws a ScenarioError for the first mistake; a YAML syntax error comes before the others.
  // A second document is a mistake already, so the reader is asked for two at most. A document
  // whose value begins with "," is one the YAML reader never moves past (it begins the next one
  // at the same place, for ever): a syntax error here, as is any document that begins where the
  // one before it began.
  void Run() {
    std::istringstream in(text_);
    YAML::Parser parser(in);
    try {
      while (documents_ < 2 && !stuck_at_ && parser.HandleNextDocument(*this)) {
      }
    } catch (const YAML::ParserException& e) {
      throw ScenarioError(path_ + ": not valid YAML at " + Stopped(e) +
                          TabHint(text_, e.mark.line));
    }
    if (stuck_at_) {
      const std::size_t pos = *stuck_at_;
      throw ScenarioError(path_ + ": not valid YAML at " + At(text_, pos) + ": \"" +
                          text_.substr(pos, 1) + "\" where a value should begin");
    }
    if (mistake_) {
      throw ScenarioError(*mistake_);
    }
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (document_start_ && static_cast<std::size_t>(mark.pos) == *document_start_ &&
        *document_start_ < text_.size()) {
      stuck_at_ = *document_start_;
    }
    document_start_ = static_cast<std::size_t>(mark.pos);
  }
  void OnDocumentEnd() override { ++documents_; }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node(mark, anchor, std::nullopt);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto named = anchors_.find(anchor);
    const std::string alias = "*" + AnchorName(anchor);
    if (named == anchors_.end() || !named->second) {
      Fail(mark, "the alias " + alias + " is inside the node it names, which would never end");
    }
    // An alias of a text used as a key is that text as a key.
    const auto text = texts_.find(anchor);
    Node(mark, 0, text == texts_.end() ? std::nullopt : std::optional<std::string>(text->second),
         named == anchors_.end() || !named->second ? 1 : *named->second);
    if (values_ > kMaxValues) {
      Fail(mark, "with the alias " + alias + " the scenario grows past " +
                     std::to_string(kMaxValues) +
                     " values once its aliases are expanded (aliases of lists of aliases "
                     "multiply); a scenario needs far fewer");
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // YAML 1.1's merge key is a plain "<<" where a key stands; the reader takes it for a key like
    // any other, so the keys it should bring in would be missing without a word.
    if (value == "<<" && tag == "?" && !open_.empty() && open_.back().map &&
        open_.back().items % 2 == 0) {
      Fail(mark,
           "the merge key \"<<\" is not supported in a scenario: write the keys out, or give "
           "the whole map as an alias (*name)");
    }
    const std::size_t open = ValueStart(text_, static_cast<std::size_t>(mark.pos));
    if (open < text_.size() && (text_[open] == '"' || text_[open] == '\'')) {
      const std::size_t close = ClosingQuote(text_, open);
      if (close == std::string::npos) {
        Note(path_ + ": not valid YAML at " + At(text_, open) +
             ": the quote opened here is never closed");
      } else {
        last_quote_ = {open, close};
      }
    }
    if (anchor != 0) {
      texts_[anchor] = value;
    }
    Node(mark, anchor, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    Node(mark, 0, std::nullopt);
    Begin(false, anchor);
  }
  void OnSequenceEnd() override { End(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    Node(mark, 0, std::nullopt);
    Begin(true, anchor);
  }
  void OnMapEnd() override { End(); }
  void OnAnchor(const YAML::Mark& /*mark*/, const std::string& name) override {
    names_.push_back(name);  // anchors are numbered from 1 in the order they appear
  }

 private:
  struct Open {
    bool map = false;
    YAML::anchor_t anchor = 0;
    uint64_t values = 1;  // the node itself and everything in it, aliases expanded
    std::size_t items = 0;
    std::map<std::string, int> keys;  // key -> line
  };

  // Keeps the first mistake; the reading goes on, so that a syntax error further down is the one
  // reported. Nothing after a mistake grows: values stop at the bound.
  void Note(const std::string& mistake) {
    if (!mistake_) {
      mistake_ = mistake;
    }
  }
  void Fail(const YAML::Mark& mark, const std::string& problem) {
    Note(path_ + ": " + At(mark) + ": " + problem);
  }

  std::string AnchorName(YAML::anchor_t anchor) const {
    return anchor >= 1 && anchor <= names_.size() ? names_[anchor - 1] : std::to_string(anchor);
  }

  // One node begins: a scalar (`key` its text), a null, an alias worth `values`, or a list or map
  // whose own values End() adds.
  void Node(const YAML::Mark& mark, YAML::anchor_t anchor, const std::optional<std::string>& key,
            uint64_t values = 1) {
    if (documents_ > 0 && !second_document_) {
      second_document_ = true;
      Note(path_ + ": a second YAML document begins at line " + std::to_string(mark.line + 1) +
           " (after \"---\" or \"...\"); a scenario is one document");
    }
    if (anchor != 0) {
      anchors_[anchor] = values;
    }
    if (open_.empty()) {
      const std::size_t start = ValueStart(text_, static_cast<std::size_t>(mark.pos));
      if (start < text_.size() && text_[start] == ',') {
        stuck_at_ = start;  // the reader takes it for an empty document and does not move on
      }
      values_ = values;
      return;
    }
    Open& parent = open_.back();
    if (parent.map && parent.items % 2 == 0 && key) {
      const auto [it, added] = parent.keys.emplace(*key, mark.line + 1);
      if (!added) {
        Fail(mark, "the key \"" + *key + "\" is given twice in one map (first at line " +
                       std::to_string(it->second) +
                       "); the reader would take the first and leave this one unread");
      }
    }
    ++parent.items;
    Add(values);
  }

  // Adds `values` to every open node and to the whole, stopping past the bound.
  void Add(uint64_t values) {
    values = std::min(values, kMaxValues + 1);
    for (auto& open : open_) {
      open.values = std::min(open.values + values, kMaxValues + 1);
    }
    values_ = std::min(values_ + values, kMaxValues + 1);
  }

  // A list or map begins; its own value was counted by Node(), what it holds is counted in it.
  void Begin(bool map, YAML::anchor_t anchor) {
    if (anchor != 0) {
      anchors_[anchor] = std::nullopt;
    }
    Open open;
    open.map = map;
    open.anchor = anchor;
    open_.push_back(std::move(open));
  }

  void End() {
    const Open done = open_.back();
    open_.pop_back();
    if (done.anchor != 0) {
      anchors_[done.anchor] = done.values;
    }
  }

  // The reader's error, and where a quote that runs on to it opened: a quote left open in the
  // middle of a file takes in the lines after it, up to the next quote, and the reader stops
  // only there.
  std::string Stopped(const YAML::ParserException& e) const {
    const std::string stopped = At(e.mark) + ": " + e.msg;
    // So does a "[" or "{" left open: the reader stops where a value of the block comes.
    const auto opened = e.msg.find("flow not found") != std::string::npos
                            ? kestrane_arm::bt::UnclosedFlowAt(text_, e.mark)
                            : std::nullopt;
    if (opened && opened->line != e.mark.line) {
      return At(*opened) + ": the \"" + text_[static_cast<std::size_t>(opened->pos)] +
             "\" opened here is never closed (the reader stopped at " + stopped + ")";
    }
    if (!last_quote_) {
      return stopped;
    }
    const auto [open, close] = *last_quote_;
    const auto line_of = [&](std::size_t pos) {
      return 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n');
    };
    const auto close_line = line_of(close);
    if (line_of(open) == close_line || e.mark.line + 1 < close_line ||
        e.mark.line + 1 > close_line + 1) {
      return stopped;
    }
    return At(text_, open) + ": the quote opened here runs on to line " +
           std::to_string(close_line) + ", where the reader stopped (" + stopped +
           "); is it closed where it should be?";
  }

  const std::string& text_;
  const std::string& path_;
  int documents_ = 0;
  std::vector<Open> open_;
  std::map<YAML::anchor_t, std::optional<uint64_t>> anchors_;  // nullopt: still open
  std::map<YAML::anchor_t, std::string> texts_;                // anchors of texts
  std::optional<std::size_t> document_start_;
  std::optional<std::size_t> stuck_at_;
  std::vector<std::string> names_;
  uint64_t values_ = 0;
  bool second_document_ = false;
  std::optional<std::string> mistake_;
  std::optional<std::pair<std::size_t, std::size_t>> last_quote_;
};

// The encoding of a YAML text that is not UTF-8, by its first bytes as YAML tells them apart
// (a byte-order mark, or the zero bytes of a text that begins with an ASCII character), or "".
std::string OtherEncoding(const std::string& text) {
  const auto at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100U;
  };
  if (at(0) == 0 && at(1) == 0 && (at(2) == 0 || (at(2) == 0xFE && at(3) == 0xFF))) {
    return "UTF-32 (big-endian)";
  }
  if ((at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) ||
      (at(0) != 0 && at(0) < 0x100 && at(1) == 0 && at(2) == 0 && at(3) == 0)) {
    return "UTF-32 (little-endian)";
  }
  if ((at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0 && at(1) < 0x100)) {
    return "UTF-16 (big-endian)";
  }
  if ((at(0) == 0xFF && at(1) == 0xFE) || (at(0) < 0x100 && at(1) == 0)) {
    return "UTF-16 (little-endian)";
  }
  return "";
}

}  // namespace

Scenario ParseScenario(const std::string& full_text, const std::string& path) {
  const std::string encoding = OtherEncoding(full_text);
  if (!encoding.empty()) {
    throw ScenarioError(path + ": the file is " + encoding +
                        " text; a scenario is read as UTF-8: save it as UTF-8");
  }
  // The YAML reader skips a UTF-8 byte-order mark and counts its places without it.
  const bool bom = full_text.rfind("\xEF\xBB\xBF", 0) == 0;
  const std::string text = bom ? full_text.substr(3) : full_text;
  TextCheck(text, path).Run();
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    throw ScenarioError(path + ": not valid YAML at " + At(e.mark) + ": " + e.msg +
                        TabHint(text, e.mark.line));
  }
  const Reader reader(path);
  if (!root.IsMap()) {
    throw ScenarioError(path + ": a scenario is a map with a list \"goals\"" + Line(root));
  }
  reader.Keys(root, "", {"name", "definitions", "peers", "goals"});
  Scenario scenario;
  scenario.path = path;
  scenario.name = root["name"] ? reader.Text(root["name"], "name") : path;
  if (const auto peers = root["peers"]) {
    if (!peers.IsMap()) reader.Fail("peers", "a map of peer settings is expected", peers);
    scenario.peers = peers;
  }
  const YAML::Node goals = root["goals"];
  if (!goals) {
    throw ScenarioError(path + ": no list \"goals\"");
  }
  if (!goals.IsSequence() || goals.size() == 0) {
    reader.Fail("goals", "a list of one goal or more is expected", goals);
  }
  for (std::size_t i = 0; i < goals.size(); ++i) {
    const YAML::Node item = goals[i];
    std::string context = path + ": goal " + std::to_string(i + 1);
    if (item.IsMap() && item["title"] && item["title"].IsScalar()) {
      context += " (\"" + item["title"].Scalar() + "\")";
    }
    scenario.goals.push_back(ReadGoal(item, context));
    if (scenario.goals.back().title.empty()) {
      scenario.goals.back().title = "goal " + std::to_string(i + 1);
    }
  }
  return scenario;
}

Scenario LoadScenario(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw ScenarioError(path + " is a folder, not a scenario file");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ScenarioError("cannot read the scenario " + path + ": " + std::strerror(errno));
  }
  // Read up to one byte past the limit, whatever the file is (a pipe, a device that never ends).
  std::string text(kMaxScenarioBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    throw ScenarioError("cannot read the scenario " + path + ": " + std::strerror(errno));
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxScenarioBytes) {
    throw ScenarioError(path + ": larger than " + std::to_string(kMaxScenarioBytes) +
                        " bytes (1 MiB), the most a scenario may hold");
  }
  return ParseScenario(text, path);
}

void CheckScenarioPeers(const Scenario& scenario, const SimWorld& world) {
  try {
    world.CheckSettings(scenario.peers);
  } catch (const std::exception& e) {
    throw ScenarioError(scenario.path + ": peers: " + e.what());
  }
  for (std::size_t i = 0; i < scenario.goals.size(); ++i) {
    try {
      world.CheckSettings(scenario.goals[i].peers);
    } catch (const std::exception& e) {
      throw ScenarioError(scenario.path + ": goal " + std::to_string(i + 1) + " (\"" +
                          scenario.goals[i].title + "\"): peers: " + e.what());
    }
  }
}

}  // namespace kestrane_arm_sim
