#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
