// Names a node, a namespace, a topic or a service may have, and the error for each one ROS
// refuses.
#include <string>
#include <typeinfo>

#include "action_msgs/srv/cancel_goal.hpp"
#include "fixture.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "std_msgs/msg/string.hpp"

namespace {

using rclcpp::exceptions::InvalidNamespaceError;
using rclcpp::exceptions::InvalidNodeNameError;
using rclcpp::exceptions::InvalidServiceNameError;
using rclcpp::exceptions::InvalidTopicNameError;
using rclcpp::exceptions::NameValidationError;
using Srv = action_msgs::srv::CancelGoal;

// The loop below expects this text from publishers, subscriptions, services and clients alike, so
// a refused service name is still reported with the words "topic name". What differs for a service
// is the exception type and the prefix of what().
const char kTopicChars[] =
    "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'";
const char kTokenDigit[] = "topic name token must not start with a number";

// One name, and what the client library makes of it: the fully qualified name, or the error
// (`error_msg` empty: an error that is no NameValidationError) with the name it quotes.
struct NameRow {
  // Held as std::string so that a row can contain a NUL byte. Such rows pass the length
  // explicitly, as in std::string("/arm\0/x", 7); from a plain literal the name would end at
  // "/arm" and count as valid.
  std::string name;
  std::string expanded;  // "" when refused
  std::string error_msg;
  // Zero-based byte offset into the quoted name, not a count of characters. "/caf\xc3\xa9" gives
  // 4, the first of the two bytes of the accented letter. "x/{ns}" gives 9, which lies past the
  // end of the name as written: it is the second slash of "/robot//"-style repetition in the
  // expanded "/robot/x//robot".
  size_t invalid_index;
  std::string quoted;  // the name the error quotes, when it is not `name`
};

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// Compares the fields of the error first and then the text of what(), which has to agree with
// them. It takes the common base class, so that topic, service, node and namespace errors can
// share it; the caller's catch clause has already checked the exact type. The row's name is
// printed with each failed check because the callers run through tables.
void ExpectRefusal(const NameValidationError& e, const NameRow& row, const char* name_type) {
  EXPECT_EQ(e.name_type, name_type) << row.name;
  EXPECT_EQ(e.error_msg, row.error_msg) << row.name;
  EXPECT_EQ(e.invalid_index, row.invalid_index) << row.name;
  EXPECT_EQ(e.name, row.quoted.empty() ? row.name : row.quoted) << row.name;
  const std::string what = e.what();
  // rfind with start position 0 can match at the very beginning or not at all, so a result of 0
  // means that the text starts with this prefix.
  EXPECT_EQ(what.rfind(std::string("Invalid ") + name_type + ": " + row.error_msg + ":\n", 0), 0u)
      << what;
  // The caret has to stand under the offending byte: three columns of margin, then one space per
  // byte before it. For index 4 that makes seven spaces and then '^'. The newlines on both sides
  // ensure that the caret has a line to itself.
  EXPECT_NE(what.find("\n   " + std::string(row.invalid_index, ' ') + "^\n"), std::string::npos)
      << what;
}

}  // namespace

class NameTest : public RosTest {};

// Topic and service names of a node "talker" in "/robot", as rcl expands and checks them.
TEST_F(NameTest, TopicAndServiceNames) {
  // A row with a non-empty `expanded` must be accepted, any other must be refused. The two long
  // rows sit on either side of the limit of 255 - 8 = 247 bytes: a slash and 246 letters pass, one
  // more letter fails with index 246, the last position that is still allowed.
  const NameRow rows[] = {
      {"chatter", "/robot/chatter", "", 0, ""},
      {"/chatter", "/chatter", "", 0, ""},
      {"a_b/C9/_x", "/robot/a_b/C9/_x", "", 0, ""},
      {"~", "/robot/talker", "", 0, ""},
      {"~/state", "/robot/talker/state", "", 0, ""},
      {"~a", "/robot/talkera", "", 0, ""},  // '~' then one character: rcl lets it through
      {"{node}/x", "/robot/talker/x", "", 0, ""},
      {"/{node}", "/talker", "", 0, ""},
      {"{ns}/x", "/robot/x", "", 0, ""},
      {"{namespace}/{node}", "/robot/talker", "", 0, ""},
      {"/" + Repeat('a', 246), "/" + Repeat('a', 246), "", 0, ""},  // 247 characters
      {"", "", "topic name must not be empty string", 0, ""},
      {"/kestrane-arm/task", "", kTopicChars, 9, ""},
      {"/robot_info-level", "", kTopicChars, 11, ""},
      {"/a\tb", "", kTopicChars, 2, ""},
      {"/a\nb", "", kTopicChars, 2, ""},
      {"/a.b", "", kTopicChars, 2, ""},
      {"/a#b", "", kTopicChars, 2, ""},
      {"/a b", "", kTopicChars, 2, ""},
      {"/caf\xc3\xa9", "", kTopicChars, 4, ""},
      {"9lives", "", kTokenDigit, 0, ""},
      {"/arm/9joint", "", kTokenDigit, 5, ""},
      {"/", "", "topic name must not end with a forward slash", 0, ""},
      {"/arm/", "", "topic name must not end with a forward slash", 4, ""},
      {"a~b", "", "topic name must not have tilde '~' unless it is the first character", 1, ""},
      {"~ab", "",
       "topic name must not have a tilde '~' that is not followed by a forward slash '/'", 1, ""},
      {"{4x}", "", "substitution name must not start with a number", 1, ""},
      {"{a/b}", "", "substitution name must not contain characters other than alphanumerics or '_'",
       2, ""},
      {"{a-b}", "", "substitution name must not contain characters other than alphanumerics or '_'",
       2, ""},
      {"{a", "", "topic name must not have unmatched (unbalanced) curly braces '{}'", 0, ""},
      {"a}", "", "topic name must not have unmatched (unbalanced) curly braces '{}'", 1, ""},
      // faults found in the expanded name, which the error quotes
      {"/a//b", "", "topic name must not contain repeated '/'", 3, "/a//b"},
      {"x/{ns}", "", "topic name must not contain repeated '/'", 9, "/robot/x//robot"},
      {"/" + Repeat('a', 247), "", "topic length should not exceed '255U - 8U'", 246, ""},
      // ROS would cut the name at the NUL; refused here, naming it
      {std::string("/arm\0/x", 7), "", "topic name must not contain a null character", 4,
       "/arm\\0/x"},
  };
  // The expansions in the table depend on this node name and namespace: "~" and {node} use
  // "talker", {ns} and relative names use "/robot". The direct call to the expansion function
  // below must be given the same two values.
  auto node = std::make_shared<rclcpp::Node>("talker", "/robot");
  for (const auto& row : rows) {
    SCOPED_TRACE("name '" + row.name + "'");
    // An accepted name has to come out the same from the expansion function, a publisher and a
    // client, which covers topics and services.
    if (!row.expanded.empty()) {
      EXPECT_EQ(rclcpp::expand_topic_or_service_name(row.name, "talker", "/robot"), row.expanded);
      auto publisher = node->create_publisher<std_msgs::msg::String>(row.name, 1);
      EXPECT_EQ(publisher->get_topic_name(), row.expanded);
      auto client = node->create_client<Srv>(row.name);
      EXPECT_EQ(client->get_service_name(), row.expanded);
      continue;
    }
    NameRow shown = row;
    if (shown.quoted.empty() && row.name.size() > 247) shown.quoted = row.name;
    // The four attempts share one pattern. Reaching ADD_FAILURE means that nothing was thrown; it
    // does not end the test, so the remaining attempts and rows still run. An exception of another
    // type is not caught here and fails the whole test.
    try {
      node->create_publisher<std_msgs::msg::String>(row.name, 1);
      ADD_FAILURE() << "publisher made";
    } catch (const InvalidTopicNameError& e) {
      ExpectRefusal(e, shown, "topic name");
    }
    try {
      node->create_subscription<std_msgs::msg::String>(row.name, 1,
                                                       [](std_msgs::msg::String::SharedPtr) {});
      ADD_FAILURE() << "subscription made";
    } catch (const InvalidTopicNameError& e) {
      ExpectRefusal(e, shown, "topic name");
    }
    // The same row is now used as a service name: message and index stay as they were for the
    // topic, while the exception type and the name type change.
    try {
      node->create_service<Srv>(
          row.name, [](std::shared_ptr<Srv::Request>, std::shared_ptr<Srv::Response>) {});
      ADD_FAILURE() << "service made";
    } catch (const InvalidServiceNameError& e) {
      ExpectRefusal(e, shown, "service name");
    }
    try {
      node->create_client<Srv>(row.name);
      ADD_FAILURE() << "client made";
    } catch (const InvalidServiceNameError& e) {
      ExpectRefusal(e, shown, "service name");
    }
  }
}

// A substitution other than {node}, {ns} and {namespace} passes the checks of the name but not
// its expansion, and rclcpp says so in these words.
TEST_F(NameTest, UnknownSubstitution) {
  auto node = std::make_shared<rclcpp::Node>("talker");
  // "{}" has nothing between its braces, yet it is expected to pass the checks of the name and to
  // fail in the expansion like an unknown word.
  for (const std::string name : {"{robot}/x", "{}"}) {
    SCOPED_TRACE(name);
    try {
      node->create_publisher<std_msgs::msg::String>(name, 1);
      ADD_FAILURE() << "publisher made";
    } catch (const NameValidationError& e) {
      // A validation error would mean that the name was already refused by its own checks, before
      // the expansion was tried, so it counts as a failure here.
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "topic name unexpectedly valid");
    }
  }
}

// Node names and namespaces, checked as given (a relative namespace made absolute) before any
// remapping.
TEST_F(NameTest, NodeNamesAndNamespaces) {
  const char kNodeChars[] = "node name must not contain characters other than alphanumerics or '_'";
  // `expanded` is the fully qualified name here, with a leading slash because these nodes are
  // given no namespace. The length limit is tested from both sides: 255 letters pass, 256 fail
  // with index 254, the last position allowed.
  const NameRow node_rows[] = {
      {"talker", "/talker", "", 0, ""},
      {"_x9", "/_x9", "", 0, ""},
      {Repeat('n', 255), "/" + Repeat('n', 255), "", 0, ""},
      {"", "", "node name must not be empty", 0, ""},
      {"arm-task", "", kNodeChars, 3, ""},
      {"arm.task", "", kNodeChars, 3, ""},
      {"arm task", "", kNodeChars, 3, ""},
      {"/talker", "", kNodeChars, 0, ""},
      {"caf\xc3\xa9", "", kNodeChars, 3, ""},
      {"9lives", "", "node name must not start with a number", 0, ""},
      {Repeat('n', 256), "", "node name length should not exceed '255'", 254, ""},
      {std::string("arm\0x", 5), "", "node name must not contain a null character", 3, "arm\\0x"},
  };
  for (const auto& row : node_rows) {
    SCOPED_TRACE("node name '" + row.name + "'");
    // One try block serves both kinds of row. If a name that should be refused is accepted, the
    // comparison with the empty `expanded` fails; if a good name is refused, the handler finds
    // `expanded` non-empty and fails.
    try {
      auto node = std::make_shared<rclcpp::Node>(row.name);
      EXPECT_EQ(node->get_fully_qualified_name(), row.expanded);
    } catch (const InvalidNodeNameError& e) {
      EXPECT_TRUE(row.expanded.empty()) << e.what();
      ExpectRefusal(e, row, "node name");
    }
  }

  const char kNsChars[] =
      "namespace must not contain characters other than alphanumerics, '_', or '/'";
  // An empty namespace and "/" both mean the root, so both give "/talker". The limit here is 245
  // bytes with the leading slash: 244 letters pass, 245 fail with index 244. In "/robot//arm" the
  // index 7 is that of the second slash, the one that repeats.
  const NameRow namespace_rows[] = {
      {"", "/talker", "", 0, ""},
      {"/", "/talker", "", 0, ""},
      {"robot", "/robot/talker", "", 0, ""},
      {"/robot/arm_1", "/robot/arm_1/talker", "", 0, ""},
      {"/" + Repeat('s', 244), "/" + Repeat('s', 244) + "/talker", "", 0, ""},  // 245 characters
      {"/robot/", "", "namespace must not end with a '/', unless only a '/'", 6, ""},
      {"/kestrane-arm", "", kNsChars, 9, ""},
      {"/robot.arm", "", kNsChars, 6, ""},
      // made absolute to be checked, reported as given
      {"kestrane-arm", "", "namespace must be absolute, it must lead with a '/'", 0, ""},
      {"/9robot", "", "namespace must not have a token that starts with a number", 1, ""},
      {"/robot//arm", "", "namespace must not contain repeated '/'", 7, ""},
      {"/" + Repeat('s', 245), "", "namespace should not exceed 'RMW_NAMESPACE_MAX_NAME_LENGTH'",
       244, ""},
      {std::string("/robot\0x", 8), "", "namespace must not contain a null character", 6,
       "/robot\\0x"},
  };
  // The node name is fixed and valid, so a refusal can come from the namespace alone. Accepted and
  // refused rows are told apart as in the loop above.
  for (const auto& row : namespace_rows) {
    SCOPED_TRACE("namespace '" + row.name + "'");
    try {
      auto node = std::make_shared<rclcpp::Node>("talker", row.name);
      EXPECT_EQ(node->get_fully_qualified_name(), row.expanded);
    } catch (const InvalidNamespaceError& e) {
      EXPECT_TRUE(row.expanded.empty()) << e.what();
      ExpectRefusal(e, row, "namespace");
    }
  }

  // The name given is checked, not the one a remapping gives it.
  Init({"--ros-args", "-r", "__node:=renamed"});
  EXPECT_THROW(std::make_shared<rclcpp::Node>("bad-name"), InvalidNodeNameError);
  // Shows that the remapping rule is in force, so the refusal of "bad-name" just before happened
  // in spite of a valid replacement.
  EXPECT_STREQ(std::make_shared<rclcpp::Node>("good_name")->get_name(), "renamed");
}

// A name that only a remapping makes invalid: the error of the layer below, not the name's own.
TEST_F(NameTest, RemappedToAnInvalidName) {
  // "chatter" is itself a valid name; the repeated slash comes in with the replacement.
  Init({"--ros-args", "-r", "chatter:=/robot//chatter"});
  auto node = std::make_shared<rclcpp::Node>("talker");
  EXPECT_THROW(node->create_publisher<std_msgs::msg::String>("chatter", 1),
               rclcpp::exceptions::RCLError);
  // A name that the rule does not match still works on the same node. The std::string makes this a
  // comparison of text; two C strings would be compared by address.
  EXPECT_EQ(node->create_publisher<std_msgs::msg::String>("other", 1)->get_topic_name(),
            std::string("/other"));
  EXPECT_THROW(node->get_node_base_interface()->resolve_topic_or_service_name("chatter", false),
               rclcpp::exceptions::RCLError);
  // The third argument asks for expansion without remapping, so the bad replacement is never
  // applied and the call succeeds where the one above throws.
  EXPECT_EQ(node->get_node_base_interface()->resolve_topic_or_service_name("chatter", false, true),
            "/chatter");
}
