// The scripting language, and the pre- and post-condition attributes that use it.
#include <gtest/gtest.h>

#include "behaviortree_cpp/scripting/script_parser.hpp"
#include "test_helpers.h"

using namespace bt_test;

namespace {
BT::Any Eval(BT::Ast::Environment& env, const std::string& script) {
  auto result = BT::ParseScriptAndExecute(env, script);
  if (!result) {
    throw std::runtime_error(result.error());
  }
  return result.value();
}
}  // namespace

TEST(Scripting, ExpressionsEvaluate) {
  BT::Ast::Environment env{BT::Blackboard::create(), std::make_shared<BT::EnumsTable>()};
  env.vars->set("count", 3);
  env.vars->set("ratio", 0.5);
  env.vars->set("name", std::string("lid"));
  env.vars->set("flag", true);
  env.vars->set("text_number", std::string("10"));
  (*env.enums)["RED"] = 2;

  struct Case {
    std::string script;
    double expected;
  };
  const std::vector<Case> numbers = {
      {"1 + 2 * 3", 7},
      {"(1 + 2) * 3", 9},
      {"7 / 2", 3.5},
      {"8 / 2", 4},
      {"-count + 1", -2},
      {"count * ratio", 1.5},
      {"0x10 + 1", 17},
      {"1.5e1", 15},
      {"text_number + 1", 11},
      {"RED + 1", 3},
      {"count > 2 ? 10 : 20", 10},
      {"flag ? (count < 2 ? 1 : 2) : 3", 2},
      {"5 & 3", 1},
      {"a := 2; a += 3; a *= 2; a", 10},
  };
  for (const auto& c : numbers) {
    EXPECT_DOUBLE_EQ(Eval(env, c.script).cast<double>(), c.expected) << c.script;
  }

  const std::vector<std::pair<std::string, bool>> booleans = {
      {"count == 3", true},        {"count != 3", false},
      {"1 < count <= 3", true},    {"1 < count < 3", false},
      {"name == 'lid'", true},     {"name != \"seat\"", true},
      {"flag && count > 1", true}, {"!flag || count > 5", false},
      {"flag == true", true},      {"ratio >= 0.5 && ratio < 1", true},
      {"text_number == 10", true}, {"'abc' < 'abd'", true},
  };
  for (const auto& [script, expected] : booleans) {
    EXPECT_EQ(Eval(env, script).cast<bool>(), expected) << script;
  }

  EXPECT_EQ(Eval(env, "msg := name .. '_' .. count").cast<std::string>(), "lid_3");
  EXPECT_EQ(Eval(env, "'ab' + 'cd'").cast<std::string>(), "abcd");
}

TEST(Scripting, AssignmentsWriteTheBlackboard) {
  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  env.vars->set("code", 0);
  Eval(env, "code = 102500001; label := 'done'; ok := code == 102500001");
  EXPECT_EQ(env.vars->get<int>("code"), 102500001);
  EXPECT_EQ(env.vars->getEntry("code")->value.type(), typeid(int));
  EXPECT_EQ(env.vars->get<std::string>("label"), "done");
  EXPECT_TRUE(env.vars->get<bool>("ok"));
  // the entry keeps its type
  EXPECT_THROW(Eval(env, "code = 'text'"), std::runtime_error);
  EXPECT_THROW(Eval(env, "code = 1.5"), std::runtime_error);
  // '=' needs an existing entry
  EXPECT_THROW(Eval(env, "fresh = 1"), std::runtime_error);
  Eval(env, "fresh := 1");
  EXPECT_EQ(env.vars->get<int>("fresh"), 1);
}

TEST(Scripting, BadScriptsAreRejectedByTheParserAndRuntimeErrorsThrow) {
  for (const char* bad : {"", "   ", "x :=", "1 +", "(1 + 2", "a = = 1", "'open", "3 = x", "1 ? 2",
                          "x := 1 2", "$x", "12abc"}) {
    EXPECT_FALSE(BT::ValidateScript(bad)) << bad;
  }
  EXPECT_TRUE(BT::ValidateScript("a := 1; b := a + 1;"));
  const auto error = BT::ValidateScript("count := (1 + 2");
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("position"), std::string::npos) << error.error();

  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  env.vars->set("s", std::string("abc"));
  for (const char* failing : {"missing + 1", "s * 2", "1 / 0", "s && true"}) {
    EXPECT_THROW(Eval(env, failing), std::runtime_error) << failing;
  }
}

TEST(Scripting, PreConditions) {
  struct Case {
    std::string attributes;
    int value;
    NodeStatus expected;
    int starts;
  };
  const std::vector<Case> cases = {
      {"_skipIf=\"value > 1\"", 2, K, 0},     {"_skipIf=\"value > 1\"", 1, S, 1},
      {"_successIf=\"value == 1\"", 1, S, 0}, {"_failureIf=\"value == 1\"", 1, F, 0},
      {"_failureIf=\"value == 1\"", 2, S, 1}, {"_while=\"value > 0\"", 0, K, 0},
      {"_while=\"value > 0\"", 1, S, 1},
  };
  for (const auto& c : cases) {
    MockFactory mf;
    auto bb = BT::Blackboard::create();
    bb->set("value", c.value);
    auto tree = mf.Create("<A name=\"a\" " + c.attributes + "/>", bb);
    EXPECT_EQ(tree.tickOnce(), c.expected) << c.attributes << " value " << c.value;
    EXPECT_EQ(mf.a("a").starts, c.starts) << c.attributes;
    // a skipped node stays IDLE
    EXPECT_EQ(mf.a("a").status(), c.expected == K ? I : mf.a("a").status());
  }
}

TEST(Scripting, WhileHaltsARunningNodeWhenItTurnsFalse) {
  MockFactory mf;
  auto bb = BT::Blackboard::create();
  bb->set("keep_going", true);
  auto tree = mf.Create(
      "<Sequence><A name=\"a\" _while=\"keep_going\" _onHalted=\"halted := true\"/>"
      "<A name=\"b\"/></Sequence>",
      bb);
  mf.a("a").result = R;
  EXPECT_EQ(tree.tickOnce(), R);
  bb->set("keep_going", false);
  EXPECT_EQ(tree.tickOnce(), S);  // a is skipped, b succeeds
  EXPECT_EQ(mf.a("a").halts, 1);
  EXPECT_TRUE(bb->get<bool>("halted"));

  // _onHalted runs at every halt, also of a node that is not running
  bb->set("halted", false);
  tree.haltTree();
  EXPECT_TRUE(bb->get<bool>("halted"));
  EXPECT_EQ(mf.a("a").halts, 1);  // onHalted() only for a running node
}

TEST(Scripting, PostConditions) {
  for (const NodeStatus result : {S, F}) {
    MockFactory mf;
    auto bb = BT::Blackboard::create();
    auto tree = mf.Create(
        "<A name=\"a\" _onSuccess=\"outcome := 'ok'\" _onFailure=\"outcome := 'ko'\" "
        "_post=\"posts := 1\"/>",
        bb);
    mf.a("a").result = R;
    EXPECT_EQ(tree.tickOnce(), R);
    EXPECT_EQ(bb->getEntry("posts"), nullptr);  // nothing while RUNNING
    mf.a("a").result = result;
    EXPECT_EQ(tree.tickOnce(), result);
    EXPECT_EQ(bb->get<std::string>("outcome"), result == S ? "ok" : "ko");
    EXPECT_EQ(bb->get<int>("posts"), 1);
  }
}

TEST(Scripting, RuntimeErrorOfAConditionThrowsFromTheTick) {
  MockFactory mf;
  auto tree = mf.Create("<A name=\"a\" _skipIf=\"undefined_flag\"/>");
  EXPECT_THROW(tree.tickOnce(), BT::RuntimeError);
}
