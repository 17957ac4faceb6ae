// Parameters: sources (overrides, -p, params files), inferred types, precedence and errors.
#include <cstdio>
#include <fstream>

#include "fixture.hpp"

using rclcpp::ParameterType;

namespace {
// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is returned and handed to init. Writing under a name used before
// replaces the earlier contents, which the test of error messages relies on.
std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

// Nodes made with these options declare the overrides that apply to them, so a test can read
// values from files and the command line without declaring them first. Further options can be
// chained onto the result.
rclcpp::NodeOptions AutoDeclare() {
  return rclcpp::NodeOptions().automatically_declare_parameters_from_overrides(true);
}
}  // namespace

class ParameterTest : public RosTest {};

// Types are inferred as ROS infers them, whatever the source.
TEST_F(ParameterTest, InferredTypesFromCommandLineAndFile) {
  // The names tell the source: f_ and nested come from this file, p_ from the command line. The
  // wildcard key makes the file apply to the node "typed", which it does not name.
  const std::string file = WriteFile("params_types.yaml", R"(
/**:
  ros__parameters:
    f_int: 2
    f_double: 2.0
    f_bool: true
    f_string: hello
    f_quoted: "2"
    f_ints: [1, 2, 3]
    f_doubles: [1.0, 2.5]
    f_strings: ["a", "b"]
    nested:
      value: 1.5
)");
  // Values after ":=" are typed by the same rules as those in the file: "2" becomes an integer,
  // "2.0" a double and "[4,5]" an integer array.
  Init({"--ros-args", "-p", "p_int:=2", "-p", "p_double:=2.0", "-p", "p_bool:=false", "-p",
        "p_string:=text", "-p", "p_ints:=[4,5]", "--params-file", file});
  auto node = std::make_shared<rclcpp::Node>("typed", AutoDeclare());
  // Type and text are checked separately because the text alone cannot tell the types apart: the
  // integer 2, the double 2.0 and the quoted string "2" are all printed as "2".
  struct Case {
    const char* name;
    ParameterType type;
    std::string value;
  };
  for (const Case& c : {Case{"f_int", rclcpp::PARAMETER_INTEGER, "2"},
                        Case{"f_double", rclcpp::PARAMETER_DOUBLE, "2"},
                        Case{"f_bool", rclcpp::PARAMETER_BOOL, "true"},
                        Case{"f_string", rclcpp::PARAMETER_STRING, "hello"},
                        Case{"f_quoted", rclcpp::PARAMETER_STRING, "2"},
                        Case{"f_ints", rclcpp::PARAMETER_INTEGER_ARRAY, "[1, 2, 3]"},
                        Case{"f_doubles", rclcpp::PARAMETER_DOUBLE_ARRAY, "[1, 2.5]"},
                        Case{"f_strings", rclcpp::PARAMETER_STRING_ARRAY, "[a, b]"},
                        Case{"nested.value", rclcpp::PARAMETER_DOUBLE, "1.5"},
                        Case{"p_int", rclcpp::PARAMETER_INTEGER, "2"},
                        Case{"p_double", rclcpp::PARAMETER_DOUBLE, "2"},
                        Case{"p_bool", rclcpp::PARAMETER_BOOL, "false"},
                        Case{"p_string", rclcpp::PARAMETER_STRING, "text"},
                        Case{"p_ints", rclcpp::PARAMETER_INTEGER_ARRAY, "[4, 5]"}}) {
    // Has to be fatal: get_parameter throws for a name that is not declared, which would end the
    // test without saying which case failed.
    ASSERT_TRUE(node->has_parameter(c.name)) << c.name;
    rclcpp::Parameter p = node->get_parameter(c.name);
    EXPECT_EQ(p.get_type(), c.type) << c.name;
    EXPECT_EQ(p.value_to_string(), c.value) << c.name;
  }
  std::vector<std::string> strings;
  EXPECT_TRUE(node->get_parameter("f_strings", strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
  // Parameters hold doubles, not floats, so this read has to convert the stored 2.0 to the type of
  // the variable.
  float as_float = 0.f;
  EXPECT_TRUE(node->get_parameter("f_double", as_float));
  EXPECT_FLOAT_EQ(as_float, 2.0f);
}

// A params file applies to the node named by its key (or a wildcard). Values for one node key
// ("/**" for -p) are taken in command-line order, the later winning; a key first seen later wins
// over one seen earlier; NodeOptions overrides win over all.
TEST_F(ParameterTest, NodeKeysAndPrecedence) {
  // `level` stands under all three keys with a different value, so the value a node reads shows
  // which key won. `shared` and `only_manager` stand under one key each and show which sections
  // reach a node at all.
  const std::string file = WriteFile("params_nodes.yaml", R"(
/**:
  ros__parameters:
    shared: 1
    level: file_wildcard
manager:
  ros__parameters:
    level: file_node
    only_manager: yes_it_is
/ns/other:
  ros__parameters:
    level: file_other
)");
  Init({"--ros-args", "--params-file", file, "-p", "cli:=from_cli"});
  // The three nodes cover the three ways to match: "manager" by its bare name, "other" by its full
  // path "/ns/other", and "stranger" by nothing but the wildcard.
  auto manager = std::make_shared<rclcpp::Node>("manager", AutoDeclare());
  auto other = std::make_shared<rclcpp::Node>("other", "/ns", AutoDeclare());
  auto stranger = std::make_shared<rclcpp::Node>("stranger", AutoDeclare());
  EXPECT_EQ(manager->get_parameter("level").as_string(), "file_node");
  EXPECT_EQ(manager->get_parameter("only_manager").as_string(), "yes_it_is");
  EXPECT_EQ(other->get_parameter("level").as_string(), "file_other");
  // A section for another node must not leak into this one, even though both are read from the
  // same file.
  EXPECT_FALSE(other->has_parameter("only_manager"));
  EXPECT_EQ(stranger->get_parameter("level").as_string(), "file_wildcard");
  EXPECT_EQ(stranger->get_parameter("shared").as_int(), 1);
  EXPECT_EQ(stranger->get_parameter("cli").as_string(), "from_cli");

  Init({"--ros-args", "--params-file", file, "-p", "level:=from_cli"});
  auto from_cli = std::make_shared<rclcpp::Node>("stranger", AutoDeclare());
  EXPECT_EQ(from_cli->get_parameter("level").as_string(), "from_cli");
  // the file's own key for the node comes after its "/**" key
  auto keyed = std::make_shared<rclcpp::Node>("manager", AutoDeclare());
  EXPECT_EQ(keyed->get_parameter("level").as_string(), "file_node");

  // -p before the file: the file's value is the later one
  Init({"--ros-args", "-p", "level:=early", "-p", "cli:=early", "--params-file", file});
  auto early = std::make_shared<rclcpp::Node>("stranger", AutoDeclare());
  EXPECT_EQ(early->get_parameter("level").as_string(), "file_wildcard");
  // Values under one key are merged parameter by parameter: the file replaces `level` but has no
  // `cli`, so the earlier -p value of `cli` survives.
  EXPECT_EQ(early->get_parameter("cli").as_string(), "early");
  // Without the override this node would read "file_node", the strongest value that the command
  // line and file can give it.
  auto from_options = std::make_shared<rclcpp::Node>(
      "manager", AutoDeclare().parameter_overrides({rclcpp::Parameter("level", "from_options")}));
  EXPECT_EQ(from_options->get_parameter("level").as_string(), "from_options");
}

// Declaring: defaults, overrides, typed declarations without default, and the errors.
TEST_F(ParameterTest, DeclareGetAndErrors) {
  // Automatic declaration is left off, so the overrides wait until a declaration asks for them.
  auto node = std::make_shared<rclcpp::Node>(
      "declarer", rclcpp::NodeOptions().parameter_overrides(
                      {rclcpp::Parameter("given_int", 2), rclcpp::Parameter("given_double", 2.0),
                       rclcpp::Parameter("topics", std::vector<std::string>{"/a", "/b"})}));
  // Without automatic declaration, overrides exist only once declared.
  EXPECT_FALSE(node->has_parameter("given_int"));
  EXPECT_EQ(node->declare_parameter("plain", 1.5), 1.5);
  // The return value is the one in effect, not the default passed in: the override 2.0 wins over
  // 1.2.
  EXPECT_EQ(node->declare_parameter("given_double", 1.2), 2.0);
  EXPECT_EQ(node->declare_parameter<std::vector<std::string>>("topics"),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(node->declare_parameter("text", "default"), "default");

  // An override of another type than the default: the declaration fails.
  EXPECT_THROW(node->declare_parameter("given_int", 1.2),
               rclcpp::exceptions::InvalidParameterTypeException);
  // A typed declaration with no override has no value.
  EXPECT_THROW(node->declare_parameter<std::string>("missing"),
               rclcpp::exceptions::UninitializedStaticallyTypedParameterException);
  // A second declaration throws instead of changing the value. `plain` keeps 1.5, which the reads
  // further down depend on.
  EXPECT_THROW(node->declare_parameter("plain", 2.5),
               rclcpp::exceptions::ParameterAlreadyDeclaredException);
  EXPECT_THROW(node->get_parameter("never_declared"),
               rclcpp::exceptions::ParameterNotDeclaredException);
  // Reading a value as another type.
  EXPECT_THROW(node->get_parameter("plain").as_int(), rclcpp::ParameterTypeException);
  // A stored double is not converted to an integer, unlike the double read into a float in the
  // first test: the wrong kind of number is an error even for 1.5 read through an output argument.
  int64_t wrong = 0;
  EXPECT_THROW(node->get_parameter("plain", wrong), rclcpp::ParameterTypeException);

  // get_parameter(name, T&) and get_parameter_or.
  double d = 0.0;
  EXPECT_TRUE(node->get_parameter("plain", d));
  EXPECT_EQ(d, 1.5);
  // With an output argument, an undeclared name is reported by the return value; the form that
  // returns a Parameter throws for the same name.
  EXPECT_FALSE(node->get_parameter("never_declared", d));
  EXPECT_EQ(node->get_parameter_or("never_declared", 4.5), 4.5);
  std::string s;
  // Returning false does not mean that the output is left alone: it receives the alternative, and
  // the result tells that the value did not come from a parameter.
  EXPECT_FALSE(node->get_parameter_or("never_declared", s, std::string("alt")));
  EXPECT_EQ(s, "alt");

  // set_parameter keeps the declared type.
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("plain", 3.5)).successful);
  EXPECT_EQ(node->get_parameter("plain").as_double(), 3.5);
  // A value of the wrong type is reported in the result, while an undeclared name throws. A caller
  // has to handle both ways of failing.
  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("plain", "text")).successful);
  EXPECT_THROW(node->set_parameter(rclcpp::Parameter("never_declared", 1)),
               rclcpp::exceptions::ParameterNotDeclaredException);
}

// With this option the two calls that throw in the test above succeed: reading an unknown name
// gives a parameter of type NOT_SET, and setting one creates it without a declaration.
TEST_F(ParameterTest, UndeclaredParametersWhenAllowed) {
  auto node = std::make_shared<rclcpp::Node>(
      "loose", rclcpp::NodeOptions().allow_undeclared_parameters(true));
  EXPECT_EQ(node->get_parameter("nothing").get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("free", 3)).successful);
  EXPECT_EQ(node->get_parameter("free").as_int(), 3);
}

// Malformed arguments and files fail at init, as rcl does.
TEST_F(ParameterTest, MalformedArgumentsFailInit) {
  const std::string bad =
      WriteFile("params_bad.yaml", "/**:\n  ros__parameters:\n    mixed: [1, \"a\"]\n");
  // The four cases are an assignment without ":=", a file that does not exist, a file with a list
  // of an integer and a string, and a -p with nothing after it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--ros-args", "-p", "novalue"},
           {"--ros-args", "--params-file", "/nonexistent/params.yaml"},
           {"--ros-args", "--params-file", bad},
           {"--ros-args", "-p"}}) {
    // Needed before each attempt: init also throws when the library is already initialised, and
    // EXPECT_ANY_THROW would then pass without the bad argument having been looked at.
    rclcpp::shutdown();
    // The first entry stands for the program name. The others point into the strings of `args`,
    // which outlive the call to init.
    std::vector<const char*> argv{"test"};
    for (auto& a : args) argv.push_back(a.c_str());
    EXPECT_ANY_THROW(rclcpp::init(static_cast<int>(argv.size()), argv.data())) << args.back();
  }
  Init({});
}

// A params file is read as ROS reads it: an alias is refused, at once however deep it nests, and
// every error names the file, and the line or the reason.
TEST_F(ParameterTest, ParamsFileErrorsNameTheFileAndTheLineOrReason) {
  std::string bomb =
      "other_node:\n  ros__parameters:\n    m0: &m0 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string below = "*m" + std::to_string(level - 1);
    bomb += "    m" + std::to_string(level) + ": &m" + std::to_string(level) + " {";
    for (int key = 0; key < 10; ++key) {
      bomb += (key == 0 ? "k0: " : ", k" + std::to_string(key) + ": ") + below;
    }
    bomb += "}\n";
  }
  // Worked out before the table because the expected messages contain it. WriteFile builds the
  // same path from the same name, so each case overwrites the file of the one before.
  const std::string path = ::testing::TempDir() + "params_errors.yaml";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {bomb, "failed to parse params file '" + path + "': Will not support aliasing at line 4"},
      {"/**:\n  ros__parameters:\n    a: &one 1\n    b: *one\n",
       "failed to parse params file '" + path + "': Will not support aliasing at line 4"},
      // yaml-cpp reads a leading ',' as an empty document, again and again.
      {",", "failed to parse params file '" + path +
                "': yaml-cpp: error at line 1, column 1: no value can start here"},
      {"/**:\n  ros__parameters:\n    a: 1\n---\n# more\n, x",
       "yaml-cpp: error at line 6, column 1: no value can start here"},
  };
  for (const auto& c : cases) {
    WriteFile("params_errors.yaml", c.text);
    rclcpp::shutdown();
    const char* argv[] = {"test", "--ros-args", "--params-file", path.c_str()};
    try {
      rclcpp::init(4, argv);
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const rclcpp::exceptions::RCLInvalidArgument& e) {
      // Searches for the expected text instead of comparing the whole message, since the last case
      // leaves out the part that names the file.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  rclcpp::shutdown();
  const char* argv[] = {"test", "--ros-args", "--params-file", "/nonexistent/params.yaml"};
  try {
    rclcpp::init(4, argv);
    ADD_FAILURE() << "no error for a missing file";
  } catch (const rclcpp::exceptions::RCLInvalidArgument& e) {
    // Here the whole message is compared: a file that cannot be opened is reported with the
    // system's reason, in place of a line.
    EXPECT_EQ(std::string(e.what()),
              "failed to open params file '/nonexistent/params.yaml': No such file or directory");
  }
  Init({});
}

// What a robot's launch refuses at start is refused here too.
TEST_F(ParameterTest, MixedListsAndUnknownFlagsAreRefused) {
  // Integers and doubles in one list are not widened to a list of doubles; [1, 2.5] is refused,
  // from a file and from -p alike.
  const std::string mixed =
      WriteFile("params_mixed.yaml", "/**:\n  ros__parameters:\n    gains: [1, 2.5]\n");
  // The last two cases are unknown flags. "--param-file" is one letter short of the real flag and
  // must not be passed over, or the file after it would be silently left unread.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--ros-args", "--params-file", mixed},
                                             {"--ros-args", "-p", "gains:=[1, 2.5]"},
                                             {"--ros-args", "--no-such-flag"},
                                             {"--ros-args", "--param-file", mixed}}) {
    rclcpp::shutdown();
    std::vector<const char*> argv{"test"};
    for (auto& a : args) argv.push_back(a.c_str());
    EXPECT_ANY_THROW(rclcpp::init(static_cast<int>(argv.size()), argv.data())) << args[1];
  }
  rclcpp::shutdown();
  // "--" ends the ROS arguments, so the second "--bogus" belongs to the program and is not
  // reported. The error therefore lists the flag once, although it is given twice.
  const char* argv[] = {"test", "--ros-args", "--bogus", "--", "--bogus"};
  try {
    rclcpp::init(5, argv);
    FAIL() << "no error";
  } catch (const rclcpp::exceptions::UnknownROSArgsError& ex) {
    EXPECT_EQ(ex.unknown_ros_args, std::vector<std::string>{"--bogus"});
  }
  // The counterpart to the refusals: flags that are known must still get through init.
  Init({"--ros-args", "--disable-rosout-logs", "--log-level", "info"});
}

// Node name and namespace remapping from the command line; names resolve as in ROS.
TEST_F(ParameterTest, NameRemappingAndResolution) {
  // "__node" and "__ns" rename the node and its namespace, while the third rule applies to a topic
  // or service name.
  Init({"--ros-args", "-r", "__node:=renamed", "-r", "__ns:=/robot", "-r", "chatter:=talk"});
  auto node = std::make_shared<rclcpp::Node>("original");
  EXPECT_STREQ(node->get_name(), "renamed");
  EXPECT_STREQ(node->get_namespace(), "/robot");
  EXPECT_STREQ(node->get_fully_qualified_name(), "/robot/renamed");
  auto base = node->get_node_base_interface();
  EXPECT_EQ(base->resolve_topic_or_service_name("t", false), "/robot/t");
  // "~" stands for the node's name after remapping, so the result contains "renamed" and not
  // "original".
  EXPECT_EQ(base->resolve_topic_or_service_name("~/t", false), "/robot/renamed/t");
  EXPECT_EQ(base->resolve_topic_or_service_name("/abs", false), "/abs");
  // The replacement "talk" is relative, so it is placed in the remapped namespace as well.
  EXPECT_EQ(base->resolve_topic_or_service_name("chatter", false), "/robot/talk");
  Init({});
  EXPECT_THROW(std::make_shared<rclcpp::Node>("bad-name"),
               rclcpp::exceptions::InvalidNodeNameError);
}
