// The scripting language, and the pre- and post-condition attributes that use it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  env.vars->set("one", 1);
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
      {"-count + 1", -2},
      {"count * ratio", 1.5},
      {"0x10 + 1", 17},
      {"1.5e1", 15},
      {"3e2", 300},
      {"RED + 1", 3},
      {"count > 2 ? 10 : 20", 10},
      {"flag ? (count < 2 ? 1 : 2) : 3", 2},
      {"5 & 3", 1},
      {"a := 2; a += 3; a *= 2; a", 10},
      {"count ? 1 : 2", 1},
      {"ratio - 0.5 ? 1 : 2", 2},
      {"9007199254740991 + 0", 9007199254740991.0},
  };
  for (const auto& c : numbers) {
    EXPECT_DOUBLE_EQ(Eval(env, c.script).cast<double>(), c.expected) << c.script;
  }

  // numbers are equal within the float epsilon (0.1 + 0.2 == 0.3); their order is exact
  const std::vector<std::pair<std::string, bool>> booleans = {
      {"count == 3", true},        {"count != 3", false},
      {"1 < count <= 3", true},    {"1 < count < 3", false},
      {"name == 'lid'", true},     {"name != 'seat'", true},
      {"flag && count > 1", true}, {"!flag || count > 5", false},
      {"flag == true", true},      {"ratio >= 0.5 && ratio < 1", true},
      {"text_number == 10", true}, {"'abc' < 'abd'", true},
      {"RED == 'RED'", true},      {"flag == 'true'", true},
      {"one && true", true},       {"ratio || false", true},
      {"0 || 0.0", false},         {"0.1 + 0.2 == 0.3", true},
      {"1 == 1.000001", false},    {"ratio != 0.5000001", false},
      {"0.1 + 0.2 <= 0.3", false},
  };
  for (const auto& [script, expected] : booleans) {
    EXPECT_EQ(Eval(env, script).cast<bool>(), expected) << script;
  }

  EXPECT_EQ(Eval(env, "'ab' + 'cd'").cast<std::string>(), "abcd");

  // the name of an enum may be assigned: that writes an entry, which the name does not read
  EXPECT_DOUBLE_EQ(Eval(env, "RED := 5; RED").cast<double>(), 2);
  EXPECT_EQ(env.vars->get<int>("RED"), 5);

  // numbers are computed as doubles: an integer beyond 2^53 - 1 is an error, not a rounding
  for (const char* large : {"9223372036854775807 + 0", "9007199254740992 * 1",
                            "9007199254740992 == 9007199254740993", "-9007199254740992"}) {
    try {
      (void)Eval(env, large);
      ADD_FAILURE() << large << " accepted";
    } catch (const std::exception& ex) {
      EXPECT_NE(std::string(ex.what()).find("Loss of precision"), std::string::npos)
          << large << ": " << ex.what();
    }
  }
}

TEST(Scripting, ResultTypesDivisionAndPrinting) {
  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  env.vars->set("count", 3);
  // number literals keep their kind; true and false, computed numbers and comparisons are
  // doubles
  EXPECT_EQ(Eval(env, "42").type(), typeid(int64_t));
  EXPECT_EQ(Eval(env, "4.5").type(), typeid(double));
  EXPECT_EQ(Eval(env, "true").type(), typeid(double));
  EXPECT_EQ(Eval(env, "count + 1").type(), typeid(double));
  EXPECT_EQ(Eval(env, "8 / 2").type(), typeid(double));
  const BT::Any comparison = Eval(env, "count == 3");
  EXPECT_EQ(comparison.type(), typeid(double));
  EXPECT_DOUBLE_EQ(comparison.cast<double>(), 1.0);
  EXPECT_DOUBLE_EQ(Eval(env, "count < 3").cast<double>(), 0.0);
  EXPECT_DOUBLE_EQ(Eval(env, "!count").cast<double>(), 0.0);

  // division by zero follows floating point
  EXPECT_EQ(Eval(env, "1 / 0").cast<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Eval(env, "-count / 0").cast<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(Eval(env, "0 / 0").cast<double>()));

  // integers print as integers, doubles with six decimals
  EXPECT_EQ(Eval(env, "'n' .. count").cast<std::string>(), "n3");
  EXPECT_EQ(Eval(env, "'n' .. 2.5").cast<std::string>(), "n2.500000");
  EXPECT_EQ(Eval(env, "msg := 'n' .. (count + 1)").cast<std::string>(), "n4.000000");
  EXPECT_EQ(env.vars->get<std::string>("msg"), "n4.000000");
}

// Logic and bitwise operators give doubles, as the other operators do; a positive floating
// point number is true, and so is the result of a bitwise operator that is not zero.
TEST(Scripting, LogicAndBitwiseOperatorsGiveDoubles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x := true && (6 | 0)", "1.000000"},
      {"count := 3; x := (count | 0) && true", "1.000000"},
      {"x := 6 | 0", "6.000000"},
      {"x := 6 | 3", "7.000000"},
      {"x := 6 & 3", "2.000000"},
      {"x := 5 ^ 3", "6.000000"},
      {"x := ~0", "-1.000000"},
      {"x := ~1.5", "-2.000000"},  // the whole part of the number
      {"x := ~-9223372036854775808.0", "9223372036854775808.000000"},  // -2^63, the lowest
      {"x := false || true", "1.000000"},
      {"x := 2.5 && true", "1.000000"},
      {"x := 0.0 && true", "0.000000"},
      {"x := true", "1.000000"},
      // the entry holds a double: a fraction written into it later is taken
      {"x := true && true; x := 0.5", "0.500000"},
      {"x := 3 | 4; x += 0.5", "7.500000"},
  };
  for (const auto& [script, text] : cases) {
    BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
    ASSERT_NO_THROW(Eval(env, script)) << script;
    EXPECT_EQ(env.vars->getEntry("x")->value.type(), typeid(double)) << script;
    EXPECT_EQ(env.vars->get<std::string>("x"), text) << script;
  }
}

// A negative number is no operand of && and ||, nor is an integer other than 0 and 1; an operand
// of & | ^ must be an integer, and one of ~ within the range of int64_t.
TEST(Scripting, OperandsThatLogicAndBitwiseOperatorsRefuse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(-count) && true", "castable to bool"},
      {"-1 && true", "castable to bool"},
      {"(count - 5) && true", "castable to bool"},
      {"~0 && true", "castable to bool"},
      {"negative && true", "castable to bool"},
      {"true || -1", "castable to bool"},
      {"count && true", "castable to bool"},
      {"1.5 & 1", "not an integer"},
      {"1 | 0.5", "not an integer"},
      {"~1e300", "out of range"},
  };
  for (const auto& [script, reason] : cases) {
    BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
    env.vars->set("count", 3);
    env.vars->set("negative", -2.5);
    const auto result = BT::ParseScriptAndExecute(env, "x := " + script);
    ASSERT_FALSE(result) << script;
    EXPECT_NE(result.error().find(reason), std::string::npos) << script << ": " << result.error();
  }
}

// 2^63 is the first number beyond int64_t: the library lets it through to undefined behaviour,
// this one refuses it as it refuses any number out of range.
TEST(Scripting, ComplementRefusesTwoToThe63) {
  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  const auto result = BT::ParseScriptAndExecute(env, "x := ~9223372036854775808.0");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("out of range"), std::string::npos) << result.error();
}

TEST(Scripting, AssignmentsWriteTheBlackboardAndKeepTheEntryType) {
  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  env.vars->set("code", 0);
  env.vars->set("done", false);
  Eval(env, "code = 102500001; label := 'done'; ok := code == 102500001; done = code > 0");
  EXPECT_EQ(env.vars->get<int>("code"), 102500001);
  EXPECT_EQ(env.vars->getEntry("code")->value.type(), typeid(int));
  EXPECT_EQ(env.vars->get<std::string>("label"), "done");
  EXPECT_TRUE(env.vars->get<bool>("ok"));
  EXPECT_TRUE(env.vars->get<bool>("done"));
  EXPECT_EQ(env.vars->getEntry("done")->value.type(), typeid(bool));
  // a text that holds a value of the entry's type is parsed
  Eval(env, "code = '12'; code += 1");
  EXPECT_EQ(env.vars->get<int>("code"), 13);
  EXPECT_EQ(env.vars->getEntry("code")->value.type(), typeid(int));

  // assignments that would change the type of the entry, or lose the value, throw and
  // leave the entry as it was
  Eval(env, "n := 2; s := 'x'");
  for (const char* failing : {"code = 'text'", "code = 1.5", "code += 0.5", "done = 'maybe'",
                              "n := 2.5", "n := 'two'", "s := 5", "s -= 'x'", "fresh = 1"}) {
    EXPECT_THROW(Eval(env, failing), std::runtime_error) << failing;
  }
  EXPECT_EQ(env.vars->get<int>("code"), 13);
  EXPECT_EQ(env.vars->get<int64_t>("n"), 2);
  EXPECT_EQ(env.vars->get<std::string>("s"), "x");

  // a whole number goes into a number entry whatever the entry's type: the entry keeps its
  // type and holds the number, which reading it as that type then refuses
  Eval(env, "code = 3e9; done = 2");
  EXPECT_EQ(env.vars->getEntry("code")->value.type(), typeid(int));
  EXPECT_EQ(env.vars->get<int64_t>("code"), 3000000000LL);
  EXPECT_THROW((void)env.vars->get<int>("code"), std::exception);
  EXPECT_EQ(env.vars->getEntry("done")->value.type(), typeid(bool));
  EXPECT_EQ(env.vars->get<int>("done"), 2);
  EXPECT_THROW((void)env.vars->get<bool>("done"), std::exception);
  Eval(env, "code = 13; done = true");
  // ':=' creates an entry, '=' needs an existing one
  Eval(env, "fresh := 1; n := 7.0; s += 'y'");
  EXPECT_EQ(env.vars->get<int>("fresh"), 1);
  EXPECT_EQ(env.vars->get<int64_t>("n"), 7);
  EXPECT_EQ(env.vars->get<std::string>("s"), "xy");
}

TEST(Scripting, BadScriptsAreRejectedByTheParserAndRuntimeErrorsThrow) {
  // texts are single-quoted only
  for (const char* bad :
       {"", "   ", "x :=", "1 +", "(1 + 2", "a = = 1", "'open", "1 ? 2", "$x", "12abc", "65.",
        "x := 65. + 1", "0x100.", "name := \"lid\"", "name == \"lid\"", "x := 'a' .. \"b\""}) {
    EXPECT_FALSE(BT::ValidateScript(bad)) << bad;
    EXPECT_FALSE(BT::ParseScript(bad)) << bad;
  }
  // what the library's parser accepts too: an assignment to no variable (it fails when run),
  // and a statement followed by more than a ';'
  for (const char* good :
       {"a := 1; b := a + 1;", "a := 65.5; b := 'x' .. a", "3 = x", "x := 1 2", "1 .. 2"}) {
    EXPECT_TRUE(BT::ValidateScript(good)) << good;
  }

  BT::Ast::Environment env{BT::Blackboard::create(), nullptr};
  env.vars->set("s", std::string("abc"));
  env.vars->set("text_number", std::string("10"));
  env.vars->set("count", 3);
  env.vars->set("pose", std::vector<double>{1.0});
  // numbers and texts do not mix in arithmetic; && and || take numbers only, and of the
  // integers only 0 and 1; both sides of && and || are evaluated
  for (const char* failing : {"missing + 1", "s * 2", "text_number + 1", "'a' + 1", "-s", "!s",
                              "s && true", "x := count && true", "false || count",
                              "false && missing", "s == 1", "pose == 1", "2.5 & 1", "3 = count"}) {
    EXPECT_THROW(Eval(env, failing), std::runtime_error) << failing;
  }
  // two numbers joined by '..' give no value, and no error
  BT::Any joined;
  EXPECT_NO_THROW(joined = Eval(env, "1 .. 2"));
  EXPECT_TRUE(joined.empty());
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
