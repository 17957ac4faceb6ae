// XML: tree selection, node forms, includes, models, and the errors at creation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <typeindex>

#include <unistd.h>

#include "behaviortree_cpp/utils/shared_library.h"
#include "behaviortree_cpp/xml_parsing.h"
#include "test_helpers.h"

using namespace bt_test;

namespace {

// Target type of the custom conversion below, used by the span port of Typed to show that a user's
// own type is checked like the built-in ones.
struct Span {
  double low = 0;
  double high = 0;
};

}  // namespace

namespace BT {
// The specialization has to sit in namespace BT and come before Typed names InputPort<Span>,
// otherwise the generic template could be instantiated first. The text "1,2" gives low 1 and high
// 2.
template <>
inline Span convertFromString(StringView str) {
  const auto parts = splitString(str, ',');
  // Exactly two parts are accepted: "0.5" splits into one and "1,2,3" into three, and both throw.
  // The span="0.5" case of the creation errors relies on this.
  if (parts.size() != 2) {
    throw RuntimeError("a span is two numbers separated by ','");
  }
  // Each half goes through the library's own double conversion, so a part that is no number fails
  // there.
  return {convertFromString<double>(parts[0]), convertFromString<double>(parts[1])};
}
}  // namespace BT

namespace {

// Action with one port for each kind of conversion under test: a plain number, an output, a list
// and a user-defined type. Its tick reads no port, so a test that ticks it depends only on how the
// tree was created.
class Typed : public BT::SyncActionNode {
 public:
  Typed(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}
  // Static, because the library asks the class for its ports at registration, before a node
  // exists. The manifest check in the Factory test counts these four entries.
  static BT::PortsList providedPorts() {
    return {BT::InputPort<int>("in"), BT::OutputPort<double>("out"),
            BT::InputPort<std::vector<double>>("pose"), BT::InputPort<Span>("span")};
  }
  NodeStatus tick() override { return S; }
};

// Turns the outcome of a creation into a string: the exception's message, or an empty string when
// the tree was built. The tree is dropped at once and never ticked, so only errors raised during
// creation are seen.
std::string ErrorOf(BT::BehaviorTreeFactory& factory, const std::string& xml) {
  try {
    auto tree = factory.createTreeFromText(xml);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "";
}

}  // namespace

// The creation fails, and the error names what is wrong where the library names it too: the
// node, the port, the value, the line. The wording around those names is the library's own and
// is not pinned here.
TEST(Xml, CreationErrorsNameTheNodeThePortAndTheLine) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<Typed>("Typed");
  // One refused document. Every entry of expected_parts must occur somewhere in the message; an
  // empty list asks only that the creation fails.
  struct Case {
    std::string xml;
    std::vector<std::string> expected_parts;
  };
  std::vector<Case> cases = {
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Sequence>\n<Unknown/>\n</Sequence>\n"
       "</BehaviorTree>\n</root>",
       {"line 4", "Unknown"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Action "
       "ID=\"Nope\"/>\n</BehaviorTree>\n"
       "</root>",
       {"line 3", "Nope"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Typed in=\"1\"\n inn=\"2\"/>\n"
       "</BehaviorTree>\n</root>",
       {"inn", "Typed"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Sequence>\n<Typed in=\"{x}\"/>\n"
       "<Typed in=\"1\" out=\"{x}\"/>\n</Sequence>\n</BehaviorTree>\n</root>",
       {"x", "int", "double"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Inverter/>\n</BehaviorTree>\n</root>",
       {"line 3"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Sequence/>\n</BehaviorTree>\n</root>",
       {"line 3"}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Typed><Typed/></Typed>\n"
       "</BehaviorTree>\n</root>",
       {"line 3"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"A\"><AlwaysSuccess/></BehaviorTree>"
       "<BehaviorTree ID=\"B\"><AlwaysSuccess/></BehaviorTree></root>",
       {}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><SubTree ID=\"Missing\"/></BehaviorTree>"
       "</root>",
       {"Missing"}},
      {"<root BTCPP_format=\"4\" main_tree_to_execute=\"M\"><BehaviorTree ID=\"M\"><SubTree "
       "ID=\"M\"/></BehaviorTree></root>",
       {}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><AlwaysSuccess></BehaviorTree></root>", {}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Script code=\"x := \"/>\n"
       "</BehaviorTree>\n</root>",
       {}},
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<AlwaysSuccess _skipIf=\"a +\"/>\n"
       "</BehaviorTree>\n</root>",
       {}},
      // literals are converted to the port's type when the tree is created
      {"<root BTCPP_format=\"4\">\n<BehaviorTree ID=\"M\">\n<Typed name=\"t\" in=\"abc\"/>\n"
       "</BehaviorTree>\n</root>",
       {"in", "abc", "int"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><Typed name=\"t\" pose=\"1;2;x\"/>"
       "</BehaviorTree></root>",
       {"pose", "1;2;x"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><Typed name=\"t\" out=\"fast\"/>"
       "</BehaviorTree></root>",
       {"out", "fast", "double"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"M\"><Typed name=\"t\" span=\"0.5\"/>"
       "</BehaviorTree></root>",
       {"span", "0.5", "Span"}},
      // sub-tree instances and tree IDs
      {"<root BTCPP_format=\"4\" main_tree_to_execute=\"M\">\n<BehaviorTree ID=\"M\">\n<Sequence>"
       "\n<SubTree ID=\"S\" name=\"twice\"/>\n<SubTree ID=\"S\" name=\"twice\"/>\n</Sequence>"
       "</BehaviorTree>\n<BehaviorTree ID=\"S\"><AlwaysSuccess/></BehaviorTree></root>",
       {"twice"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"Root\"><AlwaysSuccess/></BehaviorTree></root>",
       {"Root"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"root\"><AlwaysSuccess/></BehaviorTree></root>",
       {}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"my tree\"><AlwaysSuccess/></BehaviorTree>"
       "</root>",
       {"my tree"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"arm.clean\"><AlwaysSuccess/></BehaviorTree>"
       "</root>",
       {"arm.clean"}},
      {"<root BTCPP_format=\"4\"><BehaviorTree ID=\"Typed\"><AlwaysSuccess/></BehaviorTree></root>",
       {}},
      {"<root BTCPP_format=\"4\"><TreeNodesModel/><TreeNodesModel/>"
       "<BehaviorTree ID=\"M\"><AlwaysSuccess/></BehaviorTree></root>",
       {}},
  };
  // Port names of a sub-tree model are checked alike for every direction; reserved attribute
  // names are no port names there either.
  for (const char* direction : {"input_port", "output_port", "inout_port"}) {
    // Three directions times seven names add 21 cases. Each port has a default value and M does
    // not use S, so the name of the port is the only thing left to refuse.
    for (const char* name : {"bad.name", "a/b", "ID", "name", "1abc", "_skipIf", "_autoremap"}) {
      cases.push_back(
          {BT::StrCat("<root BTCPP_format=\"4\">\n<TreeNodesModel>\n<SubTree ID=\"S\">\n<",
                      direction, " name=\"", name,
                      "\" default=\"{x}\"/>\n</SubTree>\n"
                      "</TreeNodesModel>\n<BehaviorTree ID=\"M\"><AlwaysSuccess/>"
                      "</BehaviorTree>\n</root>"),
           {name}});
    }
  }
  // A port of a sub-tree model without a default value must be set by every instance, unless
  // it auto-remaps; an instance cannot set a port whose name starts with '_'.
  for (const char* port : {"<input_port name=\"speed\"/>", "<output_port name=\"speed\"/>",
                           "<inout_port name=\"speed\"/>", "<output_port name=\"_result\"/>",
                           "<input_port name=\"_private\"/>"}) {
    // Five ports times three instances add 15 cases. The second instance sets both underscore
    // names and is still refused; the third writes "Speed", which does not set "speed" because
    // names are case-sensitive.
    for (const char* instance : {"", "_result=\"{r}\" _private=\"1\"", "Speed=\"1\""}) {
      cases.push_back(
          {BT::StrCat("<root BTCPP_format=\"4\" main_tree_to_execute=\"M\"><TreeNodesModel>"
                      "<SubTree ID=\"S\">",
                      port,
                      "</SubTree></TreeNodesModel><BehaviorTree ID=\"M\"><SubTree "
                      "ID=\"S\" ",
                      instance,
                      "/></BehaviorTree><BehaviorTree ID=\"S\">"
                      "<AlwaysSuccess/></BehaviorTree></root>"),
           {}});
    }
  }
  // All cases go through one factory, and the EXPECT checks do not stop the loop, so a single run
  // reports each case that behaves differently.
  for (const auto& c : cases) {
    const std::string error = ErrorOf(factory, c.xml);
    // An empty message means that the document was accepted; the XML is printed to tell which one
    // it was.
    EXPECT_FALSE(error.empty()) << c.xml;
    for (const auto& part : c.expected_parts) {
      // A plain substring search, so the order of the parts and the words between them do not
      // matter.
      EXPECT_NE(error.find(part), std::string::npos) << "'" << part << "' not in: " << error;
    }
  }
}

// Documents the library reads though they are not quite of its format: each creates and runs.
TEST(Xml, LenientPartsOfTheFormatAreTaken) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<Typed>("Typed");
  // The first member of each pair is a label for the failure trace, the second the document
  // itself.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a tree of format 4 that says format 3",
       R"(<root BTCPP_format="3"><BehaviorTree ID="M"><AlwaysSuccess/></BehaviorTree></root>)"},
      {"a model that gives a node a port it does not declare",
       R"(<root BTCPP_format="4"><TreeNodesModel><Action ID="Typed">
            <input_port name="in" type="int"/><input_port name="speed"/></Action>
          </TreeNodesModel><BehaviorTree ID="M"><Typed in="1"/></BehaviorTree></root>)"},
      // the model of a node type is not checked against the node: the node's own kind and
      // ports count
      {"a model that gives an action another kind",
       R"(<root BTCPP_format="4"><TreeNodesModel><Decorator ID="Typed"/><Control ID="Typed"/>
          </TreeNodesModel><BehaviorTree ID="M"><Typed in="1"/></BehaviorTree></root>)"},
      {"a model that gives ports other directions",
       R"(<root BTCPP_format="4"><TreeNodesModel><Action ID="Typed"><output_port name="in"/>
            <input_port name="out"/><inout_port name="pose"/></Action>
          </TreeNodesModel><BehaviorTree ID="M"><Typed in="1" out="{o}"/></BehaviorTree></root>)"},
      {"a model of a node type without ID, and a port without a name",
       R"(<root BTCPP_format="4"><TreeNodesModel><Action/><Action ID="Typed"><input_port/>
          </Action></TreeNodesModel><BehaviorTree ID="M"><Typed in="1"/></BehaviorTree></root>)"},
      {"ports of a sub-tree model whose names start with '_' or another sign, with defaults",
       R"(<root BTCPP_format="4" main_tree_to_execute="M"><TreeNodesModel><SubTree ID="S">
            <output_port name="_result" default="{r}"/><input_port name="_private" default="1"/>
            <inout_port name="-x" default="2"/></SubTree></TreeNodesModel>
          <BehaviorTree ID="M"><SubTree ID="S"/></BehaviorTree>
          <BehaviorTree ID="S"><AlwaysSuccess/></BehaviorTree></root>)"},
      {"mandatory ports of a sub-tree model set by the instance, or auto-remapped",
       R"(<root BTCPP_format="4" main_tree_to_execute="M"><TreeNodesModel><SubTree ID="S">
            <input_port name="speed"/><output_port name="_result"/></SubTree></TreeNodesModel>
          <BehaviorTree ID="M"><Sequence><SubTree ID="S" speed="3" _autoremap="true"/>
            <SubTree ID="S" _autoremap="1"/></Sequence></BehaviorTree>
          <BehaviorTree ID="S"><AlwaysSuccess/></BehaviorTree></root>)"},
  };
  // The factory keeps the trees of earlier texts, so each document defines its own M, which takes
  // the place of the one before it.
  for (const auto& [what, xml] : cases) {
    SCOPED_TRACE(what);
    // The try block is inside the loop: a refused document is reported with the library's message
    // and the next one still runs.
    try {
      auto tree = factory.createTreeFromText(xml);
      // Ticking inside the same try block means that an exception at run time is reported as a
      // refusal too.
      EXPECT_EQ(tree.tickOnce(), S);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "refused: " << ex.what();
    }
  }
}

// A number given to a sub-tree port makes an entry of a number type in the sub-tree: an int, an
// int64_t when it does not fit an int, a double; what is written into it later must be a number
// of that kind. A text given to the port makes an entry of a text.
TEST(Xml, NumbersGivenToASubTreePortKeepTheirType) {
  BT::BehaviorTreeFactory factory;
  // Builds a main tree M that passes `value` to port v of sub-tree S, whose whole content is
  // `node`. Both strings are pasted in as they are, so they must already be valid XML in their
  // place.
  const auto create = [&factory](const std::string& value, const std::string& node) {
    return factory.createTreeFromText(BT::StrCat(R"(<root BTCPP_format="4" main_tree_to_execute="M">
        <BehaviorTree ID="M"><SubTree ID="S" v=")",
                                                 value, R"("/></BehaviorTree>
        <BehaviorTree ID="S">)",
                                                 node, "</BehaviorTree></root>"));
  };
  // Expected outcome for one attribute value: the type stored in the sub-tree's entry, and the
  // text that this stored value casts to.
  struct Case {
    const char* value;
    std::type_index type;
    const char* text;
  };
  // The values sit around the limits of the types. -2147483648 is the smallest 32-bit int and
  // stays an int; 3000000000 is above 2147483647 and becomes int64_t; the twenty nines exceed the
  // int64_t maximum of about 9.2e18 and become a double, whose nearest value prints as 1 followed
  // by 20 zeros.
  const std::vector<Case> cases = {
      {"42", typeid(int), "42"},
      {"-2147483648", typeid(int), "-2147483648"},
      {"3000000000", typeid(int64_t), "3000000000"},
      {"-3000000000", typeid(int64_t), "-3000000000"},
      {"0.5", typeid(double), "0.500000"},
      {"1e3", typeid(double), "1000.000000"},
      {"99999999999999999999", typeid(double), "100000000000000000000.000000"},
      {"fast", typeid(std::string), "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // AlwaysSuccess does not touch v, so the entry still holds what the attribute put there.
    auto tree = create(c.value, "<AlwaysSuccess/>");
    EXPECT_EQ(tree.tickOnce(), S);
    // Index 0 is the main tree and index 1 is S. The value is copied out in one statement, so the
    // lock held by the temporary is released before the checks below.
    const BT::Any value = *tree.subtrees.at(1)->blackboard->getAnyLocked("v").get();
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(value.cast<std::string>(), c.text);
  }

  // One write into an entry that already has a type: `value` creates the entry, `node` then writes
  // to it, and `taken` tells whether the tick succeeds or throws.
  struct Write {
    const char* value;
    const char* node;
    bool taken;
  };
  // Writes a text through a node, while the next constant writes a fraction through a script, so
  // both ways of writing an entry are covered.
  const char* const kText = R"(<SetBlackboard value="abc" output_key="v"/>)";
  const char* const kFraction = R"(<Script code="v := 1.5"/>)";
  // The fraction 1.5 separates the number types: an entry made from 42 or 3000000000 is an integer
  // and refuses it, while one made from 0.5 is a double and takes it. The text "abc" is refused by
  // all three.
  const std::vector<Write> writes = {
      {"42", kText, false},
      {"3000000000", kText, false},
      {"0.5", kText, false},
      {"42", kFraction, false},
      {"3000000000", kFraction, false},
      {"0.5", kFraction, true},
      {"fast", kFraction, false},
      {"fast", R"(<Script code="v := 'slow'"/>)", true},
      // taken, though the value the entry then holds differs between the libraries
      {"fast", kText, true},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(BT::StrCat(w.value, " then ", w.node));
    // The creation itself has to succeed even for a refused write, because the type conflict shows
    // only when the node runs.
    auto tree = create(w.value, w.node);
    if (w.taken) {
      EXPECT_EQ(tree.tickOnce(), S);
    } else {
      // The cast to void discards the status, as only the exception matters here.
      EXPECT_THROW((void)tree.tickOnce(), std::exception);
    }
  }
}

// A model read again for the same sub-tree adds its ports to the ones read before.
TEST(Xml, SubTreeModelsReadAgainAddTheirPorts) {
  // This first text only registers S and a default for a; no tree is built yet, so it does not
  // matter that b has no value so far.
  BT::BehaviorTreeFactory factory;
  factory.registerBehaviorTreeFromText(R"(<root BTCPP_format="4"><TreeNodesModel>
      <SubTree ID="S"><input_port name="a" default="1"/></SubTree></TreeNodesModel>
      <BehaviorTree ID="S"><ScriptCondition code="a == 1 &amp;&amp; b == 2"/></BehaviorTree>
      </root>)");
  // S itself is not in this text and comes from the earlier registration. If the new model
  // replaced the old one, a would lose its default of 1 and the condition a == 1 && b == 2 could
  // not hold.
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="M">
      <TreeNodesModel><SubTree ID="S"><input_port name="b" default="2"/></SubTree>
      </TreeNodesModel><BehaviorTree ID="M"><SubTree ID="S"/></BehaviorTree></root>)");
  EXPECT_EQ(tree.tickOnce(), S);
}

// With auto-remapping, a port of the sub-tree is the parent's entry of the same name: the
// model's default value does not stand in for it.
TEST(Xml, AnAutoRemappedSubTreeReadsTheParentsEntryNotTheModelsDefault) {
  BT::BehaviorTreeFactory factory;
  // The script has to run before the sub-tree, since it creates the parent's v with 1. If the
  // default were used instead, v would be 7 and the condition inside S would fail.
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="M">
      <TreeNodesModel><SubTree ID="S"><input_port name="v" default="7"/></SubTree>
      </TreeNodesModel>
      <BehaviorTree ID="M"><Sequence><Script code="v := 1"/><SubTree ID="S" _autoremap="true"/>
      </Sequence></BehaviorTree>
      <BehaviorTree ID="S"><ScriptCondition code="v == 1"/></BehaviorTree></root>)");
  EXPECT_EQ(tree.tickOnce(), S);
}

// P is used twice, as left and right, so a sub-tree named leaf exists twice in the whole tree.
// This is the counterpart of the creation error for two siblings that are both named "twice".
TEST(Xml, SubTreesInOneParentAreNamedApartOnlyThere) {
  BT::BehaviorTreeFactory factory;
  // the same name under two different parents is fine
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="M">
      <BehaviorTree ID="M"><Sequence><SubTree ID="P" name="left"/><SubTree ID="P" name="right"/>
      </Sequence></BehaviorTree>
      <BehaviorTree ID="P"><SubTree ID="S" name="leaf"/></BehaviorTree>
      <BehaviorTree ID="S"><AlwaysSuccess/></BehaviorTree></root>)");
  EXPECT_EQ(tree.tickOnce(), S);
}

// Covers the ways a port gets its value in one tree: speed from a plain default, mode from the
// instance over a default, result from a default that is a remapping, and int_val from the
// instance although the model does not list it.
TEST(Xml, SubTreeModelDefaultsApplyWhenTheInstanceDoesNotSetThePort) {
  BT::BehaviorTreeFactory factory;
  // The blackboard is created here and passed in as the root one, so the test can read what the
  // sub-tree wrote through its remapped output.
  auto bb = BT::Blackboard::create();
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="M">
      <TreeNodesModel>
        <SubTree ID="Move">
          <input_port name="speed" default="0.5"/>
          <input_port name="mode" default="slow"/>
          <output_port name="result" default="{move_result}"/>
        </SubTree>
      </TreeNodesModel>
      <BehaviorTree ID="M"><SubTree ID="Move" mode="fast" int_val="42"/></BehaviorTree>
      <BehaviorTree ID="Move">
        <Sequence>
          <Script code="seen_speed := speed; seen_mode := mode; result := 'done'"/>
          <ScriptCondition code="int_val + 1 == 43"/>
        </Sequence>
      </BehaviorTree></root>)",
                                         bb);
  // The seen_ entries are written by the script, so the tick must come before the reads below. It
  // also runs the condition, where 42 + 1 == 43 needs int_val to act as a number.
  EXPECT_EQ(tree.tickOnce(), S);
  // Index 1 is the Move instance; its blackboard is separate from bb, which belongs to the main
  // tree.
  auto inner = tree.subtrees.at(1)->blackboard;
  // a number given to a sub-tree port is kept as a number: the default 0.5 reads back as the
  // library prints a double
  EXPECT_EQ(inner->get<std::string>("seen_speed"), "0.500000");
  EXPECT_EQ(inner->get<int>("int_val"), 42);
  EXPECT_EQ(inner->get<std::string>("seen_mode"), "fast");  // the instance's own value wins
  EXPECT_EQ(bb->get<std::string>("move_result"), "done");   // a default remapping
}

// Creating from text also registers the trees found in it. The test loads Helper twice with
// differently named nodes, so the node that runs shows which definition was used.
TEST(Xml, TreesCreatedFromTextStayRegisteredAndAnIdLoadedAgainIsReplaced) {
  MockFactory mf;
  // No main tree has to be named here because the text holds just one; with two and no choice the
  // creation is refused, as the A and B case above shows.
  auto first = mf.factory.createTreeFromText(R"(<root BTCPP_format="4">
      <BehaviorTree ID="Helper"><A name="old"/></BehaviorTree></root>)");
  EXPECT_EQ(mf.factory.registeredBehaviorTrees(), std::vector<std::string>{"Helper"});
  // a later text uses the tree registered before, in its new form
  auto second = mf.factory.createTreeFromText(R"(<root BTCPP_format="4" main_tree_to_execute="M">
      <BehaviorTree ID="Helper"><A name="new"/></BehaviorTree>
      <BehaviorTree ID="M"><SubTree ID="Helper"/></BehaviorTree></root>)");
  EXPECT_EQ(second.tickOnce(), S);
  // The start counters tell the two definitions apart: the sub-tree of the second text ran the new
  // node, and the old one, still owned by `first`, was not started.
  EXPECT_EQ(mf.a("new").starts, 1);
  EXPECT_EQ(mf.a("old").starts, 0);
  // Helper and M make two; a reloaded ID takes over its entry rather than adding a third.
  EXPECT_EQ(mf.factory.registeredBehaviorTrees().size(), 2u);
}

// Uses the long form of the node tags, where the tag gives the kind and ID the registered type,
// next to the short form. The models at the end include a type that is not registered, which must
// not prevent the creation.
TEST(Xml, NodeFormsAndTreeSelection) {
  MockFactory mf;
  auto tree = mf.factory.createTreeFromText(R"(
    <root BTCPP_format="4" main_tree_to_execute="Second">
      <BehaviorTree ID="First"><A name="first"/></BehaviorTree>
      <BehaviorTree ID="Second">
        <Control ID="Sequence" name="seq">
          <Action ID="A" name="second"/>
          <Condition ID="C" name="cond"/>
          <Decorator ID="Inverter"><AlwaysFailure/></Decorator>
          <Condition ID="B" name="action_as_condition"/>
          <Action ID="C" name="condition_as_action"/>
        </Control>
      </BehaviorTree>
      <TreeNodesModel>
        <Action ID="A"/>
        <Condition ID="B"/>
        <Action ID="NotRegisteredHere"><input_port name="anything"/></Action>
      </TreeNodesModel>
    </root>)");
  // Every child has to succeed for this result; the Inverter turns the failure of its child into a
  // success.
  EXPECT_EQ(tree.tickOnce(), S);
  // Only the tree named by main_tree_to_execute is built, so nothing is recorded under the name
  // used in First.
  EXPECT_EQ(mf.actions.count("first"), 0u);
  // The name comes from the name attribute and the registration name from ID, so the two differ
  // for the same node.
  EXPECT_EQ(tree.rootNode()->name(), "seq");
  EXPECT_EQ(tree.rootNode()->registrationName(), "Sequence");
  EXPECT_EQ(mf.a("second").registrationName(), "A");
  // A node directly in the main tree has no prefix in its path, unlike one in a sub-tree (see the
  // include test).
  EXPECT_EQ(mf.a("second").fullPath(), "second");
  // <Action> and <Condition> take a node registered as either: the node is what it is registered as
  EXPECT_EQ(mf.b("action_as_condition").type(), BT::NodeType::ACTION);
  EXPECT_EQ(mf.b("action_as_condition").starts, 1);

  // every node has its own UID, from 1
  std::set<uint16_t> uids;
  // Collecting into a set makes a repeated UID visible, because it would lower the count.
  tree.applyVisitor([&](const BT::TreeNode* node) { uids.insert(node->UID()); });
  // The seven nodes are seq, second, cond, the Inverter, its AlwaysFailure child,
  // action_as_condition and condition_as_action. The set is ordered, so its first element is the
  // smallest UID.
  EXPECT_EQ(uids.size(), 7u);
  EXPECT_EQ(*uids.begin(), 1);
}

TEST(Xml, RegisteredTreesIncludesAndFiles) {
  // The process ID in the directory name keeps test processes that run at the same time from
  // sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("bt_xml_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the library opens it.
    std::ofstream(dir / "sub" / "included.xml") << R"(<root BTCPP_format="4">
      <BehaviorTree ID="Included"><A name="included"/></BehaviorTree></root>)";
    // The include path is relative, and the test does not change its working directory, so it has
    // to be resolved from the folder of main.xml.
    std::ofstream(dir / "main.xml") << R"(<root BTCPP_format="4" main_tree_to_execute="Main">
      <include path="sub/included.xml"/>
      <BehaviorTree ID="Main"><Sequence><SubTree ID="Included"/><A name="main"/></Sequence>
      </BehaviorTree></root>)";
  }
  MockFactory mf;
  auto tree = mf.factory.createTreeFromFile(dir / "main.xml");
  EXPECT_EQ(tree.tickOnce(), S);
  EXPECT_EQ(mf.a("included").starts, 1);
  // The sub-tree has no name attribute, so its path part is built from ID and UID: the Sequence
  // has UID 1 and the SubTree UID 2, which gives "Included::2".
  EXPECT_EQ(mf.a("included").fullPath(), "Included::2/included");

  MockFactory mf2;
  // A second factory starts without trees, so the count below shows what registering this one file
  // brings in: Main and, through the include, Included.
  mf2.factory.registerBehaviorTreeFromFile(dir / "main.xml");
  auto ids = mf2.factory.registeredBehaviorTrees();
  EXPECT_EQ(ids.size(), 2u);
  // A registered tree can be created by its ID alone, even if it came from an include and is not
  // the main tree.
  auto only_included = mf2.factory.createTree("Included");
  EXPECT_EQ(only_included.tickOnce(), S);
  EXPECT_THROW((void)mf2.factory.createTree("Unknown"), std::exception);

  EXPECT_THROW((void)mf.factory.createTreeFromFile(dir / "missing.xml"), std::exception);
  // Failed EXPECT checks do not leave the test, so the directory is removed after them as well.
  std::filesystem::remove_all(dir);
}

TEST(Xml, WriteTreeToXmlListsNodesWithUidAndPorts) {
  BT::BehaviorTreeFactory factory;
  factory.registerNodeType<Typed>("Typed");
  auto tree = factory.createTreeFromText(R"(<root BTCPP_format="4"><BehaviorTree ID="M">
      <Sequence name="main"><Typed in="3" out="{o}"/></Sequence></BehaviorTree></root>)");
  // The first flag adds the metadata such as _uid, the second would add the models of the built-in
  // nodes.
  const std::string xml = BT::WriteTreeToXML(tree, true, false);
  EXPECT_NE(xml.find("<Sequence name=\"main\" _uid=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("in=\"3\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("out=\"{o}\""), std::string::npos) << xml;
  // Typed is a leaf and cannot have children in a tree, so an opening tag without "/>" can only be
  // its entry in the model section.
  EXPECT_NE(xml.find("<Action ID=\"Typed\">"), std::string::npos) << xml;
  const std::string models = BT::writeTreeNodesModelXML(factory);
  EXPECT_NE(models.find("<input_port name=\"in\" type=\"int\"/>"), std::string::npos) << models;
  // The models are written without the built-in nodes unless asked for, so Sequence must be
  // absent.
  EXPECT_EQ(models.find("ID=\"Sequence\""), std::string::npos);
}

// A new factory must know every listed ID both as a built-in and by its manifest. The rest follows
// a user's type through registration, refusal of a taken ID, and removal.
TEST(Factory, RegistrationsAndBuiltins) {
  BT::BehaviorTreeFactory factory;
  for (const char* id : {"Sequence",
                         "SequenceWithMemory",
                         "ReactiveSequence",
                         "Fallback",
                         "ReactiveFallback",
                         "Parallel",
                         "ParallelAll",
                         "IfThenElse",
                         "WhileDoElse",
                         "Switch2",
                         "Switch6",
                         "Inverter",
                         "ForceSuccess",
                         "ForceFailure",
                         "RetryUntilSuccessful",
                         "Repeat",
                         "KeepRunningUntilFailure",
                         "Delay",
                         "Timeout",
                         "RunOnce",
                         "Precondition",
                         "LoopDouble",
                         "LoopString",
                         "SubTree",
                         "AlwaysSuccess",
                         "AlwaysFailure",
                         "Sleep",
                         "SetBlackboard",
                         "UnsetBlackboard",
                         "Script",
                         "ScriptCondition"}) {
    EXPECT_EQ(factory.builtinNodes().count(id), 1u) << id;
    EXPECT_EQ(factory.manifests().count(id), 1u) << id;
  }
  factory.registerNodeType<Typed>("Typed");
  // An ID can be registered once: the second call throws, and so does taking the ID of a built-in
  // node.
  EXPECT_THROW(factory.registerNodeType<Typed>("Typed"), BT::BehaviorTreeException);
  EXPECT_THROW(factory.registerNodeType<Typed>("Sequence"), BT::BehaviorTreeException);
  // Builds the manifest without registering anything; the same class can then be added under a
  // second ID through the builder call below.
  const auto manifest = BT::CreateManifest<Typed>("Typed2");
  EXPECT_EQ(manifest.type, BT::NodeType::ACTION);
  EXPECT_EQ(manifest.ports.size(), 4u);
  factory.registerBuilder(manifest, BT::CreateBuilder<Typed>());
  // The first removal finds Typed2, the second does not and returns false. Removing a built-in is
  // an error instead and throws.
  EXPECT_TRUE(factory.unregisterBuilder("Typed2"));
  EXPECT_FALSE(factory.unregisterBuilder("Typed2"));
  EXPECT_THROW(factory.unregisterBuilder("Sequence"), BT::LogicError);
  // The expected name follows the Linux convention, with "lib" in front and ".so" behind.
  EXPECT_EQ(BT::SharedLibrary::getOSName("btp_place"), "libbtp_place.so");
}

namespace {
// Both callbacks return R on each tick, so the node does not end by itself and is still active
// when its tree is destroyed. Only onHalted changes the counter.
class CountingHalt : public BT::StatefulActionNode {
 public:
  CountingHalt(const std::string& name, const BT::NodeConfig& config)
      : BT::StatefulActionNode(name, config) {}
  static BT::PortsList providedPorts() { return {}; }
  NodeStatus onStart() override { return R; }
  NodeStatus onRunning() override { return R; }
  void onHalted() override { halts++; }
  // Static, so that the count can still be read after the node is gone. All instances share it,
  // which is why the test sets it to 0 first.
  static inline int halts = 0;
};
}  // namespace

// The nested scopes set the order of destruction: the factory goes before the first tick, and the
// tree goes before the last check.
TEST(Factory, TreeOutlivesTheFactoryAndIsHaltedWhenDestroyed) {
  CountingHalt::halts = 0;
  {
    // Declared empty outside the factory's scope, so that the tree assigned to it lives on after
    // the factory.
    BT::Tree tree;
    {
      BT::BehaviorTreeFactory factory;
      factory.registerNodeType<CountingHalt>("Counting");
      tree = factory.createTreeFromText(R"(<root BTCPP_format="4"><BehaviorTree ID="M">
        <Sequence><Counting/></Sequence></BehaviorTree></root>)");
    }
    EXPECT_EQ(tree.tickOnce(), R);
    // the tree keeps its own copy of the manifests
    EXPECT_EQ(static_cast<const BT::TreeNode*>(tree.rootNode())->config().manifest->registration_ID,
              "Sequence");
    // Ticking and losing the factory must not halt anything; the halt may come only with the end
    // of the tree.
    EXPECT_EQ(CountingHalt::halts, 0);

    // moving a tree keeps the nodes; the moved-from tree is empty
    BT::Tree moved = std::move(tree);
    // The source must give up its root, or both objects would later halt and release the same
    // nodes.
    EXPECT_EQ(tree.rootNode(), nullptr);
    EXPECT_EQ(moved.tickOnce(), R);
  }
  // Exactly one halt is expected: `moved` halts the node when the scope ends, while the emptied
  // `tree` has nothing left to halt.
  EXPECT_EQ(CountingHalt::halts, 1);
}
