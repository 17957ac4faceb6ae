// Loading plug-ins from shared libraries.
#include <gtest/gtest.h>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/utils/shared_library.h"

// defined in a library of this program; the test plug-in resolves it from here
extern "C" int bt_test_host_function();

namespace {
// Turns the outcome of a plug-in load into text: the message of a BT::RuntimeError, or an empty
// string when nothing was thrown. Empty does not prove that nodes were registered, since a library
// without an entry point gives it too. Exceptions of other types pass through to the caller.
std::string LoadError(BT::BehaviorTreeFactory& factory, const std::string& path) {
  try {
    factory.registerFromPlugin(path);
  } catch (const BT::RuntimeError& ex) {
    return ex.what();
  }
  return "";
}
}  // namespace

TEST(Plugins, APluginRegistersItsNodeWhichRunsInATree) {
  // The plug-in's answer below is expected to be this same 42, so a wrong host value stops the
  // test here.
  ASSERT_EQ(bt_test_host_function(), 42);
  BT::BehaviorTreeFactory factory;
  factory.registerFromPlugin(BT_TEST_PLUGIN_PATH);
  ASSERT_EQ(factory.manifests().count("PluginAction"), 1u);
  EXPECT_EQ(factory.manifests().at("PluginAction").type, BT::NodeType::ACTION);
  EXPECT_EQ(factory.builtinNodes().count("PluginAction"), 0u);

  auto bb = BT::Blackboard::create();
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4"><BehaviorTree ID="M">
      <PluginAction answer="{answer}"/></BehaviorTree></root>)",
                                         bb);
  EXPECT_EQ(tree.tickOnce(), BT::NodeStatus::SUCCESS);
  // the plug-in called a function of the host program
  EXPECT_EQ(bb->get<int>("answer"), 42);
}

TEST(Plugins, TheSamePluginTwiceIsADuplicateID) {
  BT::BehaviorTreeFactory factory;
  factory.registerFromPlugin(BT_TEST_PLUGIN_PATH);
  try {
    factory.registerFromPlugin(BT_TEST_PLUGIN_PATH);
    // Reached only if nothing was thrown; FAIL records the failure and returns from the test.
    FAIL() << "a second registration must throw";
  } catch (const BT::BehaviorTreeException& ex) {
    EXPECT_NE(std::string(ex.what()).find("ID [PluginAction] already registered"),
              std::string::npos)
        << ex.what();
  }
  // a second factory has its own registrations
  BT::BehaviorTreeFactory other;
  EXPECT_NO_THROW(other.registerFromPlugin(BT_TEST_PLUGIN_PATH));
}

TEST(Plugins, MissingLibrariesReportTheLoaderMessage) {
  BT::BehaviorTreeFactory factory;
  const std::string error = LoadError(factory, "libbtp_does_not_exist.so");
  EXPECT_NE(error.find("Could not load library"), std::string::npos) << error;
  EXPECT_NE(error.find("libbtp_does_not_exist.so"), std::string::npos) << error;
  // This part of the message is the wording of the Linux loader, so the check is tied to that
  // platform.
  EXPECT_NE(error.find("cannot open shared object file"), std::string::npos) << error;

  // the name is not decorated: "lib" + name + ".so" is the caller's job
  const std::string dir = BT_TEST_PLUGIN_DIR;
  EXPECT_FALSE(LoadError(factory, dir + "/bt_test_plugin").empty());
  // With the suffix already in the name, getOSName gives "libbt_test_plugin.so.so", which does not
  // exist.
  EXPECT_FALSE(
      LoadError(factory, dir + "/" + BT::SharedLibrary::getOSName("bt_test_plugin.so")).empty());
  // This must stay the only successful load on this factory: the failed ones registered nothing,
  // and a second success would meet a duplicate ID.
  EXPECT_TRUE(
      LoadError(factory, dir + "/" + BT::SharedLibrary::getOSName("bt_test_plugin")).empty());
}

TEST(Plugins, ALibraryWithoutEntryPointIsReportedAndRegistersNothing) {
  BT::BehaviorTreeFactory factory;
  // The capture has to start before the load, because the missing entry point is reported on
  // stdout and not by an exception.
  testing::internal::CaptureStdout();
  const std::string error = LoadError(factory, BT_TEST_NO_ENTRY_PLUGIN_PATH);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "");
  EXPECT_NE(output.find("ERROR loading library"), std::string::npos) << output;
  EXPECT_NE(output.find("can't find symbol [BT_RegisterNodesFromPlugin]"), std::string::npos)
      << output;
  EXPECT_EQ(factory.manifests().count("Hidden"), 0u);
}

TEST(Plugins, SharedLibraryApi) {
  BT::SharedLibrary library;
  EXPECT_FALSE(library.isLoaded());
  library.load(BT_TEST_PLUGIN_PATH);
  EXPECT_TRUE(library.isLoaded());
  EXPECT_TRUE(library.hasSymbol(BT::PLUGIN_SYMBOL));
  EXPECT_FALSE(library.hasSymbol("no_such_symbol"));
  // hasSymbol answers false for an absent name, while getSymbol throws.
  EXPECT_THROW((void)library.getSymbol("no_such_symbol"), BT::RuntimeError);
  // An object that holds a library refuses another load, even of the same path.
  EXPECT_THROW(library.load(BT_TEST_PLUGIN_PATH), BT::RuntimeError);
  EXPECT_EQ(library.getPath(), BT_TEST_PLUGIN_PATH);
  EXPECT_EQ(BT::SharedLibrary::prefix(), "lib");
  EXPECT_EQ(BT::SharedLibrary::suffix(), ".so");
}
