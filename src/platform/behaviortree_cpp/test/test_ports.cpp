// Ports: text conversions, literal values and blackboard pointers, defaults, errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "test_helpers.h"

using namespace bt_test;

namespace {

// Checks how texts become typed values and how node ports read and write such values. The first
// tests call convertFromString directly; many of the later ones build a small tree from XML, tick
// it once and look at what the node kept. The test nodes store the whole result of getInput and
// setOutput in public members, so that a value or an error can be examined after the tick. The
// nodes are made inside the factory, so RegisterKeepingTheNode gives the test a raw pointer: it is
// set while the tree is created and may be used only while that tree lives.
struct Position2D {
  double x = 0;
  double y = 0;
};

// a record that has no text form: it travels only through the blackboard
struct Record {
  // Lets a test recognise the record after its trip through the blackboard.
  int id = 0;
};

// Has no convertFromString specialisation, so a list of poses reaches its port as a stored
// std::vector<Pose>, not as text.
struct Pose {
  double x = 0;
};

}  // namespace

namespace BT {
// A specialisation must be declared before the first use that would instantiate the general
// template for Position2D, so this has to stay above the tests and above PortUser.
template <>
inline Position2D convertFromString(StringView str) {
  // "1.5,2" gives the parts "1.5" and "2". A text without a comma gives one part and "1,2,3" gives
  // three; both are refused below.
  auto parts = splitString(str, ',');
  if (parts.size() != 2) {
    throw RuntimeError("invalid input");
  }
  // The double conversion sets the rules for each part: a part that does not start with a number
  // throws, and what follows the number is ignored.
  return {convertFromString<double>(parts[0]), convertFromString<double>(parts[1])};
}
}  // namespace BT

TEST(ConvertFromString, BuiltinTypes) {
  // a floating point number is the one the text starts with, as std::from_chars reads it: no
  // space or '+' before it, and what follows it is ignored
  const std::vector<std::pair<std::string, std::optional<double>>> reals = {
      {"1.5e3", 1500.0}, {"-0.25", -0.25}, {"0.5abc", 0.5}, {"7 ", 7.0},
      {" 0.5", {}},      {" 0.5abc", {}},  {"+2", {}},      {"+2.5", {}},
      {"abc", {}},       {"", {}},         {"1e999", {}},
  };
  // One table serves double and float. An empty optional marks a text that must throw; "1e999" is
  // such a text because it is beyond the range of both types, and it must not become infinity.
  for (const auto& [text, expected] : reals) {
    if (expected) {
      EXPECT_DOUBLE_EQ(BT::convertFromString<double>(text), *expected) << "[" << text << "]";
      // The finite values in the table are exact in float too, so narrowing the expected value
      // loses nothing.
      EXPECT_FLOAT_EQ(BT::convertFromString<float>(text), float(*expected)) << "[" << text << "]";
    } else {
      // The brackets in the message make leading and trailing spaces of the failing text visible.
      EXPECT_THROW((void)BT::convertFromString<double>(text), std::exception) << "[" << text << "]";
      EXPECT_THROW((void)BT::convertFromString<float>(text), std::exception) << "[" << text << "]";
    }
  }
  EXPECT_EQ(BT::convertFromString<std::string>("a b"), "a b");
  for (const char* yes : {"true", "True", "TRUE", "1"}) {
    EXPECT_TRUE(BT::convertFromString<bool>(yes)) << yes;
  }
  for (const char* no : {"false", "False", "FALSE", "0"}) {
    EXPECT_FALSE(BT::convertFromString<bool>(no)) << no;
  }
  EXPECT_EQ(BT::convertFromString<BT::NodeStatus>("SKIPPED"), K);
  // List items are separated by ';', and each is converted by the rules of the item type.
  EXPECT_EQ(BT::convertFromString<std::vector<int>>("1;2;-3"), (std::vector<int>{1, 2, -3}));
  EXPECT_EQ(BT::convertFromString<std::vector<double>>("0.1;2;3e-1"),
            (std::vector<double>{0.1, 2, 0.3}));
  // An empty text is an empty list, whereas for a single number it is an error.
  EXPECT_EQ(BT::convertFromString<std::vector<double>>(""), std::vector<double>{});
  EXPECT_EQ(BT::convertFromString<std::vector<std::string>>("a;b c;d"),
            (std::vector<std::string>{"a", "b c", "d"}));
  const auto p = BT::convertFromString<Position2D>("1.5,2");
  EXPECT_DOUBLE_EQ(p.y, 2.0);
}

// An integer is the number the text starts with; what follows it is ignored. A text that does
// not start with a number (a space or '+' first) and a number outside the type are errors.
TEST(ConvertFromString, IntegersAreTheLeadingNumber) {
  struct Case {
    std::string text;
    // Every converter widens its result to int64_t, so that one table can hold rows for different
    // integer types.
    std::function<int64_t(BT::StringView)> convert;
    std::optional<int64_t> expected;  // nullopt: RuntimeError
  };
  const auto as_int = [](BT::StringView t) { return int64_t(BT::convertFromString<int>(t)); };
  const auto as_uint8 = [](BT::StringView t) { return int64_t(BT::convertFromString<uint8_t>(t)); };
  const auto as_unsigned = [](BT::StringView t) {
    return int64_t(BT::convertFromString<unsigned>(t));
  };
  const auto as_int64 = [](BT::StringView t) { return BT::convertFromString<int64_t>(t); };
  // The cast to int64_t would change values above 2^63 - 1. The only row that uses this converter
  // throws before the cast is reached.
  const auto as_uint64 = [](BT::StringView t) {
    return int64_t(BT::convertFromString<uint64_t>(t));
  };
  // The limits are tested from both sides where it matters: 255 fits uint8_t and 256 does not,
  // 3000000000 is above the int maximum of 2147483647, and "-1" must fail for the unsigned types
  // instead of wrapping to a large number. "1.5" gives 1 because reading stops at the '.'.
  const std::vector<Case> cases = {
      {"-42", as_int, -42},
      {"1.5", as_int, 1},
      {"12abc", as_int, 12},
      {"7 ", as_int, 7},
      {" 7", as_int, std::nullopt},
      {"+7", as_int, std::nullopt},
      {"abc", as_int, std::nullopt},
      {"", as_int, std::nullopt},
      {"3000000000", as_int, std::nullopt},
      {"255", as_uint8, 255},
      {"256", as_uint8, std::nullopt},
      {"-1", as_unsigned, std::nullopt},
      {"9000000000", as_int64, 9000000000LL},
      {"-1", as_uint64, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(c.convert(c.text), *c.expected) << "[" << c.text << "]";
    } else {
      EXPECT_THROW((void)c.convert(c.text), BT::RuntimeError) << "[" << c.text << "]";
    }
  }
}

TEST(ConvertFromString, BadTextThrows) {
  EXPECT_THROW((void)BT::convertFromString<double>("one"), std::exception);
  EXPECT_THROW((void)BT::convertFromString<bool>("yes"), BT::RuntimeError);
  EXPECT_THROW((void)BT::convertFromString<BT::NodeStatus>("DONE"), BT::RuntimeError);
  // One bad item fails the whole list, although "1" alone would convert.
  EXPECT_THROW((void)BT::convertFromString<std::vector<double>>("1;x"), std::exception);
  // a type without a specialisation compiles and fails at run time
  EXPECT_THROW((void)BT::convertFromString<Record>("1"), BT::LogicError);
}

namespace {

// Reads its ports into members, as the system's nodes do, and writes its outputs.
class PortUser : public BT::SyncActionNode {
 public:
  PortUser(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}

  // The names and types here must match the getInput and setOutput calls in tick(). Only
  // with_default and text_default have a value to fall back on when the XML leaves them out.
  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("number"),
            BT::InputPort<double>("real"),
            BT::InputPort<std::vector<double>>("pose"),
            BT::InputPort<std::shared_ptr<Record>>("record"),
            BT::InputPort<std::vector<Pose>>("poses"),
            BT::InputPort<Position2D>("goal"),
            BT::InputPort<int>("with_default", 5, "a number with a default"),
            BT::InputPort<std::string>("text_default", "hello", "a text with a default"),
            BT::OutputPort<int>("status_code"),
            BT::OutputPort<std::vector<double>>("out_pose"),
            BT::BidirectionalPort<int>("counter")};
  }

  // Stores each result without testing it, so one failing port does not stop the others from being
  // read, and the node returns the same status whatever failed.
  NodeStatus tick() override {
    number = getInput<int>("number");
    real = getInput<double>("real");
    pose = getInput<std::vector<double>>("pose");
    record = getInput<std::shared_ptr<Record>>("record");
    poses = getInput<std::vector<Pose>>("poses");
    goal = getInput<Position2D>("goal");
    with_default = getInput<int>("with_default");
    text_default = getInput<std::string>("text_default");
    status_write = setOutput("status_code", 102500001);
    pose_write = setOutput("out_pose", std::vector<double>{1, 2, 3});
    int counter = 0;
    // This form of getInput fills the variable and returns whether that worked. The write depends
    // on it: an entry holding 1 becomes 2, and an unconnected counter is not written.
    if (getInput("counter", counter)) {
      counter_write = setOutput("counter", counter + 1);
    }
    return S;
  }

  // Before the first tick these members hold a default value and no error, so they tell something
  // about the ports only after tick() has run.
  BT::Expected<int> number;
  BT::Expected<double> real;
  BT::Expected<std::vector<double>> pose;
  BT::Expected<std::shared_ptr<Record>> record;
  BT::Expected<std::vector<Pose>> poses;
  BT::Expected<Position2D> goal;
  BT::Expected<int> with_default;
  BT::Expected<std::string> text_default;
  // Converts to true when the write succeeded; otherwise error() gives the reason.
  BT::Result status_write;
  BT::Result pose_write;
  BT::Result counter_write;
};

// Registers the node type `Node` as `ID`; `created` points to the node of that type created last.
template <class Node>
void RegisterKeepingTheNode(BT::BehaviorTreeFactory& factory, const std::string& ID,
                            Node*& created) {
  // The builder keeps a reference to the caller's pointer variable, so that variable must still
  // exist whenever the factory builds a node of this type.
  factory.registerBuilder<Node>(ID,
                                [&created](const std::string& name, const BT::NodeConfig& config) {
                                  auto node = std::make_unique<Node>(name, config);
                                  // The address is taken before ownership leaves with the return.
                                  // `created` does not own the node and dangles once the node is
                                  // destroyed.
                                  created = node.get();
                                  return node;
                                });
}

struct PortFixture : public ::testing::Test {
  BT::BehaviorTreeFactory factory;
  // Stays null until Create() has built a tree.
  PortUser* node = nullptr;
  // Passed to each tree made by Create(), so a test can fill entries beforehand and read the
  // outputs afterwards.
  BT::Blackboard::Ptr bb = BT::Blackboard::create();

  // Binds the builder to this fixture's `node` member, which each Create() call then sets anew.
  PortFixture() { RegisterKeepingTheNode(factory, "PortUser", node); }

  // The attributes are pasted into the tag as they are, so they must be valid XML. The caller has
  // to keep the returned tree in a variable, since `node` points into it.
  BT::Tree Create(const std::string& attributes) {
    return factory.createTreeFromText("<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><PortUser " +
                                          attributes + "/></BehaviorTree></root>",
                                      bb);
  }
};

}  // namespace

TEST_F(PortFixture, LiteralValuesAreParsed) {
  auto tree = Create(R"(number="12" real="0.5" pose="1;2;3;0;0;0;1" goal="3,4")");
  tree.tickOnce();
  EXPECT_EQ(node->number.value(), 12);
  EXPECT_DOUBLE_EQ(node->real.value(), 0.5);
  EXPECT_EQ(node->pose.value().size(), 7u);
  EXPECT_DOUBLE_EQ(node->goal.value().x, 3.0);
  // The XML gives neither this port nor text_default, so both values come from the manifest.
  EXPECT_EQ(node->with_default.value(), 5);
  EXPECT_EQ(node->text_default.value(), "hello");
  // outputs that the XML does not connect fail, and change nothing
  EXPECT_FALSE(node->status_write);
  EXPECT_FALSE(node->pose_write);
  // The failed write must not have created an entry named after the port either.
  EXPECT_EQ(bb->getEntry("status_code"), nullptr);
}

TEST_F(PortFixture, BlackboardPointersReadAndWriteEntries) {
  auto record = std::make_shared<Record>();
  record->id = 9;
  // The entries are filled before the tree is created, so the ports meet entries that already have
  // a type and a value.
  bb->set("n", 7);
  bb->set("r", 2.0);
  bb->set("p", std::vector<double>{0.1, 0.2});
  bb->set("rec", record);
  bb->set("list", std::vector<Pose>{Pose{1.0}, Pose{2.0}});
  bb->set("g", std::string("5,6"));  // a text read as another type is parsed
  bb->set("with_default", 8);
  bb->set("counter", 1);
  bb->set("status_code", 0);
  // "{=}" points to the entry with the port's own name, so with_default reads the 8 stored above
  // and not its default 5. No entry result_pose exists yet; the output port brings it into being.
  auto tree = Create(
      R"(number="{n}" real="{r}" pose="{p}" record="{rec}" poses="{list}" goal="{g}"
         with_default="{=}" status_code="{status_code}" out_pose="{result_pose}" counter="{counter}")");
  tree.tickOnce();
  EXPECT_EQ(node->number.value(), 7);
  EXPECT_DOUBLE_EQ(node->real.value(), 2.0);
  EXPECT_EQ(node->pose.value(), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(node->record.value()->id, 9);
  // The same address shows that the pointer is shared and the record is not copied.
  EXPECT_EQ(node->record.value().get(), record.get());
  EXPECT_EQ(node->poses.value().size(), 2u);
  EXPECT_DOUBLE_EQ(node->goal.value().y, 6.0);
  EXPECT_EQ(node->with_default.value(), 8);
  EXPECT_TRUE(node->status_write);
  EXPECT_EQ(bb->get<int>("status_code"), 102500001);
  EXPECT_EQ(bb->get<std::vector<double>>("result_pose"), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(bb->get<int>("counter"), 2);
}

TEST_F(PortFixture, ReadErrorsCarryTheLibraryTexts) {
  bb->set("r", 2.5);
  // literals that can not be read as the port's type fail the creation
  EXPECT_THROW((void)Create(R"(pose="1;x")"), BT::LogicError);
  EXPECT_THROW((void)Create(R"(record="not a record")"), BT::LogicError);
  // The same text as in the failing literal above, but held in an entry: creation succeeds and the
  // error appears only at the read.
  bb->set("bad_pose", std::string("1;x"));
  auto tree = Create(R"(number="{missing}" real="{r}" pose="{bad_pose}" status_code="102")");
  tree.tickOnce();

  // a remapped entry that does not exist yet
  ASSERT_FALSE(node->number);
  // The message names both the port and the entry it points to. Only this part is compared, so
  // text around it may differ.
  EXPECT_NE(node->number.error().find("getInput() failed because it was unable to find the key "
                                      "[number] remapped to [missing]"),
            std::string::npos)
      << node->number.error();
  try {
    (void)node->number.value();
    FAIL() << "value() of an error must throw";
  } catch (const nonstd::bad_expected_access<std::string>& ex) {
    EXPECT_EQ(ex.error(), node->number.error());
    EXPECT_EQ(std::string(ex.what()), "bad_expected_access") << "the reason is in error() only";
  }

  // a port the XML does not give, without default
  ASSERT_FALSE(node->goal);
  // The wording is matched exactly as the library spells it, odd grammar included.
  EXPECT_NE(node->goal.error().find("failed because nor the manifest or the XML contain the key: "
                                    "[goal]"),
            std::string::npos);
  // numbers convert only when the value is kept: 2.5 is no int, but it is a double
  EXPECT_DOUBLE_EQ(node->real.value(), 2.5);
  EXPECT_FALSE(node->pose);  // a text entry is parsed when read
  // an output set to a literal is not a blackboard pointer: the write fails
  EXPECT_FALSE(node->status_write);
  EXPECT_EQ(node->status_write.error(), "setOutput requires a blackboard pointer. Use {}");
}

TEST_F(PortFixture, RemappedPortsCreateTypedEntriesAtCreation) {
  auto tree = Create(R"(number="{x}")");
  // Looked at before any tick: creating the tree is enough to make the entry, with the type the
  // port declares.
  ASSERT_NE(bb->entryInfo("x"), nullptr);
  EXPECT_EQ(bb->entryInfo("x")->type(), typeid(int));
  int value = 0;
  EXPECT_FALSE(bb->get("x", value));  // created, but empty
  // Storing 2.5 in an int entry would lose the fraction, so set() throws.
  EXPECT_THROW(bb->set("x", 2.5), BT::LogicError);
  bb->set("x", 3.0);  // the value is kept: stored as the int 3
  tree.tickOnce();
  EXPECT_EQ(node->number.value(), 3);
}

TEST(Ports, NamesAreChecked) {
  // "name" is refused because that attribute holds the node's own name in the XML.
  EXPECT_THROW((void)BT::InputPort<int>("name"), BT::RuntimeError);
  EXPECT_THROW((void)BT::InputPort<int>("_private"), BT::RuntimeError);
  // A port name may not start with a digit, nor with an underscore as in the case above.
  EXPECT_THROW((void)BT::OutputPort<int>("1st"), BT::RuntimeError);
  // control characters, DEL included, are refused; the bytes of a UTF-8 letter are not
  for (const char* bad : {"a\tb", "a\nb", "a\x7f", "a b"}) {
    EXPECT_THROW((void)BT::InputPort<int>(bad), BT::RuntimeError) << bad;
  }
  // These two bytes are one letter in UTF-8. Both are above 0x7f and negative where char is
  // signed, so a plain "less than 32" test would wrongly refuse them as control characters.
  EXPECT_NO_THROW((void)BT::InputPort<int>("caf\xc3\xa9"));
  // The port functions return a pair: the name first, and the port's description, direction, type
  // and default second.
  const auto port = BT::BidirectionalPort<std::vector<double>>("pose");
  EXPECT_EQ(port.second.direction(), BT::PortDirection::INOUT);
  EXPECT_EQ(port.second.type(), typeid(std::vector<double>));
  EXPECT_TRUE(port.second.description().empty());
  EXPECT_TRUE(port.second.defaultValue().empty());
}

namespace {
enum class Lid { kOpen = 1, kClosed = 2 };

class LidReader : public BT::SyncActionNode {
 public:
  LidReader(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {BT::InputPort<Lid>("lid")}; }
  NodeStatus tick() override {
    lid = getInput<Lid>("lid");
    return S;
  }
  BT::Expected<Lid> lid;
};
}  // namespace

// An enum port read from a number entry takes an int: a number beyond that is an error, not
// another enumerator.
TEST(Ports, EnumPortsReadNumbersWithinInt) {
  // 4294967298 cut down to 32 bits would be 2 and pass for kClosed. 2147483648 and -2147483649 are
  // the first numbers outside int on either side. -1 is accepted although no enumerator has that
  // value: only the range of int is checked.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"2", 2},
      {"-1", -1},
      {"2147483648", std::nullopt},
      {"4294967298", std::nullopt},  // 2^32 + 2
      {"-2147483649", std::nullopt},
  };
  for (const auto& [number, expected] : cases) {
    // Each case gets its own factory and tree, so no entry `v` is carried over from the case
    // before.
    BT::BehaviorTreeFactory factory;
    LidReader* reader = nullptr;
    RegisterKeepingTheNode(factory, "LidReader", reader);
    // The Script must come before the LidReader in the Sequence, so that `v` is written earlier in
    // the same tick that reads it.
    auto tree = factory.createTreeFromText(
        "<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><Sequence><Script code=\"v := " + number +
        "\"/><LidReader lid=\"{v}\"/></Sequence></BehaviorTree></root>");
    tree.tickOnce();
    // Stops the test on a mismatch, because value() below would throw if the result held an error.
    ASSERT_EQ(reader->lid.has_value(), expected.has_value()) << number;
    if (expected) {
      EXPECT_EQ(static_cast<int>(reader->lid.value()), *expected);
    }
  }
}

TEST(Ports, GetRemappedKeyAndPointers) {
  // Receives a view, not a copy, so it is valid only as long as the text passed in. Here that is a
  // string literal, which lasts.
  BT::StringView stripped;
  EXPECT_TRUE(BT::TreeNode::isBlackboardPointer("{key}", &stripped));
  EXPECT_EQ(stripped, "key");
  // Spaces around the braces are allowed, but "{}" is no pointer because it names no key.
  EXPECT_TRUE(BT::TreeNode::isBlackboardPointer(" {key} "));
  EXPECT_FALSE(BT::TreeNode::isBlackboardPointer("key"));
  EXPECT_FALSE(BT::TreeNode::isBlackboardPointer("{}"));
  EXPECT_EQ(BT::TreeNode::stripBlackboardPointer("{abc}"), "abc");
  // "{=}" resolves to the port's own name, "{other}" to the name in the braces, and a literal
  // gives an error.
  EXPECT_EQ(BT::TreeNode::getRemappedKey("port", "{=}").value(), "port");
  EXPECT_EQ(BT::TreeNode::getRemappedKey("port", "{other}").value(), "other");
  EXPECT_FALSE(BT::TreeNode::getRemappedKey("port", "literal"));
}

namespace {

// A port of one type, for the type checks of entries shared by ports.
template <typename T>
class TypedPort : public BT::SyncActionNode {
 public:
  TypedPort(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {BT::BidirectionalPort<T>("port")}; }
  // The port is never read or written: these nodes exist for the type check made while the tree is
  // created.
  NodeStatus tick() override { return S; }
};

class NullableRecord : public BT::SyncActionNode {
 public:
  NullableRecord(const std::string& name, const BT::NodeConfig& config)
      : BT::SyncActionNode(name, config) {}
  static BT::PortsList providedPorts() {
    // A null default is still a default. Without it, reading the unconnected port would be an
    // error, as for `goal` in PortUser.
    return {BT::InputPort<std::shared_ptr<Record>>("record", nullptr, "none by default")};
  }
  NodeStatus tick() override {
    record = getInput<std::shared_ptr<Record>>("record");
    return S;
  }
  BT::Expected<std::shared_ptr<Record>> record;
};

}  // namespace

TEST(Ports, PortsSharingAnEntryMustHaveItsType) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<TypedPort<int>>("IntPort");
  factory.registerNodeType<TypedPort<unsigned>>("UnsignedPort");
  factory.registerNodeType<TypedPort<int64_t>>("Int64Port");
  factory.registerNodeType<TypedPort<bool>>("BoolPort");
  factory.registerNodeType<TypedPort<std::string>>("TextPort");
  // Both ports point to the entry `x`. The first one fixes the entry's type and the second must
  // agree with it.
  auto tree_of = [&](const std::string& first, const std::string& second) {
    return "<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><Sequence><" + first +
           " port=\"{x}\"/><" + second + " port=\"{x}\"/></Sequence></BehaviorTree></root>";
  };
  // Types whose values an int could be converted to are refused as well: the declared types must
  // be the same, not just compatible.
  for (const char* other : {"UnsignedPort", "Int64Port", "BoolPort", "TextPort"}) {
    EXPECT_THROW((void)factory.createTreeFromText(tree_of("IntPort", other)), BT::RuntimeError)
        << other;
  }
  // With equal types the same XML is accepted, which shows that the errors above come from the
  // types alone.
  EXPECT_NO_THROW((void)factory.createTreeFromText(tree_of("IntPort", "IntPort")));
}

TEST(Ports, NullDefaultOfASharedPointerPort) {
  BT::BehaviorTreeFactory factory;
  NullableRecord* node = nullptr;
  RegisterKeepingTheNode(factory, "NullableRecord", node);
  auto tree = factory.createTreeFromText(
      "<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><NullableRecord/></BehaviorTree></root>");
  tree.tickOnce();
  // Success with a null value is not the same as an error: the result must hold a value, and that
  // value is the null pointer.
  ASSERT_TRUE(node->record) << node->record.error();
  EXPECT_EQ(node->record.value(), nullptr);
}
