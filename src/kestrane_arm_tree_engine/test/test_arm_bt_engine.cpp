#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/loggers/groot2_publisher.h"
#include "kestrane/logger/logger.hpp"
#include "kestrane_arm_tree_engine/arm_bt_engine.hpp"
#include "support/capture_sink.hpp"

namespace {

using kestrane::Logger;
using kestrane_arm::bt::ArmBTEngine;

class ArmBTEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrane_engine_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteTree(const std::string& body) {
    const auto path = dir_ / "tree.xml";
    std::ofstream(path) << "<root BTCPP_format=\"4\" main_tree_to_execute=\"MainTree\">\n"
                        << "  <BehaviorTree ID=\"MainTree\">\n"
                        << body << "\n  </BehaviorTree>\n</root>\n";
    return path.string();
  }

  std::filesystem::path dir_;
};

std::string ReadCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(ArmBTEngineTest, PluginLogsThroughTheProgramsLoggerAndUtilities) {
  // The plug-in carries no copy of the logger or the utilities and does not need this library.
  const std::string dynamic =
      ReadCommand(std::string("readelf -dW --dyn-syms ") + TEST_PLUGIN_PATH);
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << "readelf gave no dynamic section";
  EXPECT_EQ(dynamic.find("libkestrane_arm_tree_engine"), std::string::npos);
  for (const char* symbol :
       {"_ZN8kestrane6Logger8InstanceEv", "ModbusCRC16", "PrintfFloat64MultiArray"}) {
    bool undefined = false;
    std::size_t start = 0;
    for (std::size_t end; (end = dynamic.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = dynamic.substr(start, end - start);
      if (line.find(symbol) != std::string::npos && line.find(" UND ") != std::string::npos) {
        undefined = true;
      }
    }
    EXPECT_TRUE(undefined) << symbol << " should be resolved from the program";
  }

  kestrane::testing::ScopedCapture capture;
  LOG_INFO("program line before the plug-in");
  const unsigned before = Logger::Instance().Counter();

  ArmBTEngine engine({"btp_test_testloggernode"});
  auto blackboard = BT::Blackboard::create();
  BT::Tree tree = engine.CreateTreeFromFile(
      WriteTree("    <TestLoggerNode name=\"probe\" counter=\"{counter}\" instance=\"{instance}\" "
                "crc=\"{crc}\"/>"),
      blackboard);
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
  LOG_INFO("program line after the plug-in");

  // One instance, one counter: the plug-in's two lines take the next numbers.
  EXPECT_EQ(blackboard->get<std::string>("instance"),
            fmt::format("{}", static_cast<const void*>(&Logger::Instance())));
  EXPECT_EQ(static_cast<unsigned>(blackboard->get<int>("counter")), (before + 2) & 0xFF);
  EXPECT_EQ(blackboard->get<int>("crc"), 0x4B37);

  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].text,
            fmt::format("{:3d} [INFO] test plug-in probe ticked", (before + 1) & 0x7F));
  EXPECT_NE(lines[1].file.find("test_logger_node.cpp"), std::string::npos);
  EXPECT_EQ(lines[2].text,
            fmt::format("{:3d} [INFO] plug-in joints: [1 2.5 ]", (before + 2) & 0x7F));
  EXPECT_EQ(lines[3].text,
            fmt::format("{:3d} [INFO] program line after the plug-in", (before + 3) & 0x7F));
}

TEST_F(ArmBTEngineTest, PluginsLoadInListOrderAndStopAtTheFirstFailure) {
  // The same plug-in twice: the second registration of its ID is refused, the constructor fails
  // and the plug-in after it is never opened. (No other test loads the second plug-in.)
  EXPECT_ANY_THROW(ArmBTEngine(
      {"btp_test_testloggernode", "btp_test_testloggernode", "btp_test_testsecondnode"}));
  EXPECT_EQ(dlopen("libbtp_test_testsecondnode.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);

  // The engine adds "lib" and ".so" itself; names that carry them are not found.
  EXPECT_ANY_THROW(ArmBTEngine({"libbtp_test_testloggernode"}));
  EXPECT_ANY_THROW(ArmBTEngine({"btp_test_testloggernode.so"}));
  EXPECT_ANY_THROW(ArmBTEngine({"btp_no_such_plugin"}));

  // Both plug-ins load, in order, and their nodes build against the caller's blackboard.
  ArmBTEngine engine({"btp_test_testloggernode", "btp_test_testsecondnode"});
  auto blackboard = BT::Blackboard::create();
  BT::Tree tree = engine.CreateTreeFromFile(
      WriteTree("    <Sequence>\n      <TestLoggerNode crc=\"{first}\"/>\n"
                "      <TestSecondNode crc=\"{second}\"/>\n    </Sequence>"),
      blackboard);
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
  EXPECT_EQ(blackboard->get<int>("first"), 0x4B37);
  EXPECT_EQ(blackboard->get<int>("second"), 0x4B37);
}

TEST_F(ArmBTEngineTest, BuiltInNodesNeedNoPluginAndTreeErrorsReachTheCaller) {
  ArmBTEngine engine({});
  auto blackboard = BT::Blackboard::create();
  blackboard->set("kept", 5);
  BT::Tree tree = engine.CreateTreeFromFile(
      WriteTree("    <Sequence>\n      <AlwaysSuccess/>\n      <AlwaysSuccess/>\n    </Sequence>"),
      blackboard);
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
  // The tree works on the caller's blackboard.
  EXPECT_EQ(tree.rootBlackboard()->get<int>("kept"), 5);

  EXPECT_ANY_THROW(engine.CreateTreeFromFile((dir_ / "missing.xml").string(), blackboard));
  EXPECT_ANY_THROW(engine.CreateTreeFromFile(WriteTree("    <TestLoggerNode/>"), blackboard));
}

// A tree file with `includes` and one tree `id` that runs `body`; the main file names its tree.
std::string TreeXml(const std::string& includes, const std::string& id, const std::string& body) {
  return std::string("<root BTCPP_format=\"4\"") +
         (id == "Main" ? " main_tree_to_execute=\"Main\"" : "") + ">\n" + includes +
         "  <BehaviorTree ID=\"" + id + "\">\n    " + body + "\n  </BehaviorTree>\n</root>\n";
}

std::string Include(const std::string& path, const std::string& package = "") {
  return "  <include" + (package.empty() ? "" : " ros_pkg=\"" + package + "\"") + " path=\"" +
         path + "\"/>\n";
}

// A tree file is walked, includes and all, before the tree library reads it: the library follows
// includes without end, so a cycle must never reach it. An include of a package is found in the
// package's share folder, as the library built for ROS 2 finds it; a path is taken as the
// operating system takes it, a ".." after a linked folder leaving the folder the link names.
TEST_F(ArmBTEngineTest, IncludedFilesAreWalkedBeforeTheLibraryReadsThem) {
  // An installed package "kestrane_walk_trees", found through the ament index.
  const std::string prefix = (dir_ / "prefix").string();
  std::filesystem::create_directories(prefix + "/share/ament_index/resource_index/packages");
  std::ofstream(prefix + "/share/ament_index/resource_index/packages/kestrane_walk_trees");
  const std::string package = prefix + "/share/kestrane_walk_trees";
  std::filesystem::create_directories(package + "/trees");
  struct PrefixPath {
    const char* old = std::getenv("AMENT_PREFIX_PATH");
    const std::string saved = old ? old : "";
    const bool had = old != nullptr;
    explicit PrefixPath(const std::string& first) {
      ::setenv("AMENT_PREFIX_PATH", (first + (had ? ":" + saved : std::string())).c_str(), 1);
    }
    ~PrefixPath() {
      had ? ::setenv("AMENT_PREFIX_PATH", saved.c_str(), 1) : ::unsetenv("AMENT_PREFIX_PATH");
    }
  } prefix_path(prefix);

  const std::string dir = dir_.string();
  const std::string part = TreeXml("", "Part", "<AlwaysSuccess/>");
  const std::string main_of_part = TreeXml(Include("part.xml"), "Main", "<SubTree ID=\"Part\"/>");
  auto main_including = [](const std::string& include) {
    return TreeXml(include, "Main", "<SubTree ID=\"Part\"/>");
  };
  // <dir>/main.xml, then <dir>/n1.xml ... n<count - 1>.xml, each including the next; the last
  // holds the tree Part.
  auto nested = [&](int count) {
    std::map<std::string, std::string> files = {
        {"<dir>/main.xml", main_including(Include("n1.xml"))}};
    for (int i = 1; i + 1 < count; ++i) {
      files["<dir>/n" + std::to_string(i) + ".xml"] =
          TreeXml(Include("n" + std::to_string(i + 1) + ".xml"), "N" + std::to_string(i),
                  "<AlwaysSuccess/>");
    }
    files["<dir>/n" + std::to_string(count - 1) + ".xml"] = part;
    return files;
  };
  auto nested_chain = [](int count) {
    std::vector<std::string> chain = {"<dir>/main.xml"};
    for (int i = 1; i < count; ++i) chain.push_back("<dir>/n" + std::to_string(i) + ".xml");
    return chain;
  };
  // "<dir>/link" names the folder <dir>/real/inner: "link/.." is <dir>/real, not <dir>.
  const std::map<std::string, std::string> link = {{"<dir>/link", "<dir>/real/inner"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // "<dir>/..." or "<pkg>/..." -> text
    std::vector<std::string> problem;     // parts of the error, in order, the first at its start
    std::vector<std::string> files_read;  // for a tree that builds (problem empty)
    std::map<std::string, std::string> links{};  // symbolic link -> the folder it names
  } cases[] = {
      {"file that includes itself",
       {{"<dir>/main.xml", TreeXml(Include("main.xml"), "Main", "<AlwaysSuccess/>")}},
       {"include cycle: <dir>/main.xml -> <dir>/main.xml"},
       {}},
      {"include cycle through another file",
       {{"<dir>/main.xml", main_of_part},
        {"<dir>/part.xml", TreeXml(Include("main.xml"), "Part", "<AlwaysSuccess/>")}},
       {"include cycle: <dir>/main.xml -> <dir>/part.xml -> <dir>/main.xml"},
       {}},
      {"file of a package that includes itself",
       {{"<dir>/main.xml", main_including(Include("trees/part.xml", "kestrane_walk_trees"))},
        {"<pkg>/trees/part.xml",
         TreeXml(Include("trees/part.xml", "kestrane_walk_trees"), "Part", "<AlwaysSuccess/>")}},
       {"include cycle: <dir>/main.xml -> <pkg>/trees/part.xml -> <pkg>/trees/part.xml"},
       {}},
      {"file of a package",
       {{"<dir>/main.xml", main_including(Include("trees/part.xml", "kestrane_walk_trees"))},
        {"<pkg>/trees/part.xml", part}},
       {},
       {"<dir>/main.xml", "<pkg>/trees/part.xml"}},
      // The package is not looked up for an absolute path.
      {"absolute path with a package",
       {{"<dir>/main.xml", main_including(Include("<dir>/part.xml", "kestrane_no_such_package"))},
        {"<dir>/part.xml", part}},
       {},
       {"<dir>/main.xml", "<dir>/part.xml"}},
      {"package not installed",
       {{"<dir>/main.xml", main_including(Include("trees/part.xml", "kestrane_no_such_package"))}},
       {"included file trees/part.xml of package kestrane_no_such_package (from <dir>/main.xml): "
        "the package is not installed ("},
       {}},
      {"file missing in a package",
       {{"<dir>/main.xml", main_including(Include("trees/none.xml", "kestrane_walk_trees"))}},
       {"included file <pkg>/trees/none.xml (from <dir>/main.xml): the file does not exist"},
       {}},
      {"file missing two includes down",
       {{"<dir>/main.xml", main_of_part},
        {"<dir>/part.xml", TreeXml(Include("deep.xml"), "Part", "<AlwaysSuccess/>")}},
       {"included file <dir>/deep.xml (from <dir>/main.xml -> <dir>/part.xml): the file does not "
        "exist"},
       {}},
      {"XML error in an included file",
       {{"<dir>/main.xml", main_of_part}, {"<dir>/part.xml", "<root><BehaviorTree>"}},
       {"XML error in <dir>/part.xml at line ", " (included from <dir>/main.xml)"},
       {}},
      {"include without a path",
       {{"<dir>/main.xml", main_including("  <include ros_pkg=\"kestrane_walk_trees\"/>\n")}},
       {"include without a path at line 2 of <dir>/main.xml"},
       {}},
      // ".." after a symbolic link to a folder leaves the folder it names
      {"include through a linked folder and ..",
       {{"<dir>/main.xml", main_including(Include("link/../part.xml"))},
        {"<dir>/real/part.xml", part}},
       {},
       {"<dir>/main.xml", "<dir>/real/part.xml"},
       link},
      {"include cycle through a linked folder and ..",
       {{"<dir>/main.xml", main_including(Include("link/../part.xml"))},
        {"<dir>/part.xml", part},
        {"<dir>/real/part.xml", TreeXml(Include("../main.xml"), "Part", "<AlwaysSuccess/>")}},
       {"include cycle: <dir>/main.xml -> <dir>/real/part.xml -> <dir>/main.xml"},
       {},
       link},
      // at most 16 files in a chain of includes
      {"16 nested files", nested(16), {}, nested_chain(16)},
      {"17 nested files",
       nested(17),
       {"includes nested deeper than 16 files: " +
        [&] {
          std::string text;
          for (const auto& file : nested_chain(17)) text += (text.empty() ? "" : " -> ") + file;
          return text;
        }()},
       {}},
  };
  const auto fill = [&](std::string text) {
    for (const auto& [mark, value] :
         std::vector<std::pair<std::string, std::string>>{{"<dir>", dir}, {"<pkg>", package}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  };

  ArmBTEngine engine({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(package + "/trees/part.xml");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != "prefix") std::filesystem::remove_all(entry.path());
    }
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(fill(path)).parent_path());
      std::ofstream(fill(path)) << fill(text);
    }
    for (const auto& [path, target] : c.links) {
      std::filesystem::create_directories(fill(target));
      std::filesystem::create_directory_symlink(fill(target), fill(path));
    }
    const std::string main = dir + "/main.xml";
    const kestrane_arm::bt::TreeFiles walk = kestrane_arm::bt::WalkTreeFiles(main);
    if (c.problem.empty()) {
      EXPECT_EQ(walk.problem, "");
      std::vector<std::string> expected;
      for (const auto& file : c.files_read) expected.push_back(fill(file));
      EXPECT_EQ(walk.files, expected);
      try {
        BT::Tree tree = engine.CreateTreeFromFile(main, BT::Blackboard::create());
        EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      continue;
    }
    std::string what;
    try {
      engine.CreateTreeFromFile(main, BT::Blackboard::create());
    } catch (const std::exception& e) {
      what = e.what();
    }
    // The engine's error is the walk's text: the library never read the files.
    EXPECT_EQ(what, walk.problem);
    EXPECT_EQ(what.rfind(fill(c.problem.front()), 0), 0u) << what;
    std::size_t at = 0;
    for (const auto& part : c.problem) {
      const std::size_t found = what.find(fill(part), at);
      ASSERT_NE(found, std::string::npos) << "'" << fill(part) << "' not in order in: " << what;
      at = found + fill(part).size();
    }
  }
}

// Attaches monitoring on the first free pair of ports from `from`; returns the port, or 0.
unsigned AttachOnFreePort(ArmBTEngine& engine, BT::Tree& tree, unsigned from) {
  for (unsigned port = from; port < from + 40; port += 2) {
    try {
      engine.AddGrootMonitoring(tree, port);
      return port;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

TEST_F(ArmBTEngineTest, GrootMonitoringIsReplacedOnlyOnceTheNewPublisherRuns) {
  ArmBTEngine engine({});
  BT::Tree tree =
      engine.CreateTreeFromFile(WriteTree("    <AlwaysSuccess/>"), BT::Blackboard::create());
  const unsigned base = 21000 + static_cast<unsigned>(::getpid() % 500) * 40;

  const unsigned first = AttachOnFreePort(engine, tree, base);
  ASSERT_NE(first, 0u);
  // A new publisher on the port in use cannot start; the attached one stays and keeps the port.
  EXPECT_ANY_THROW(engine.AddGrootMonitoring(tree, first));
  EXPECT_ANY_THROW({ BT::Groot2Publisher publisher(tree, first); });

  // A publisher on another port replaces it, and the first port is released.
  const unsigned second = AttachOnFreePort(engine, tree, first + 2);
  ASSERT_NE(second, 0u);
  EXPECT_NO_THROW({ BT::Groot2Publisher publisher(tree, first); });
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
}

}  // namespace
