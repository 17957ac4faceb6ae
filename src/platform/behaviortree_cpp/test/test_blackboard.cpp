// Blackboard: typing of entries, reads, remapping, thread safety.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "behaviortree_cpp/blackboard.h"

namespace {
struct Message {
  int code = 0;
};
}  // namespace

TEST(Blackboard, GetReportsMissingAndEmptyEntriesAndThrowsOnWrongType) {
  auto bb = BT::Blackboard::create();
  int value = -1;
  EXPECT_FALSE(bb->get("missing", value));
  EXPECT_EQ(value, -1);
  EXPECT_THROW((void)bb->get<int>("missing"), BT::RuntimeError);

  bb->createEntry("empty", BT::TypeInfo::Create<int>());
  EXPECT_FALSE(bb->get("empty", value));
  EXPECT_THROW((void)bb->get<int>("empty"), BT::RuntimeError);

  bb->set("msg", Message{7});
  Message msg;
  EXPECT_TRUE(bb->get("msg", msg));
  EXPECT_EQ(msg.code, 7);
  EXPECT_THROW((void)bb->get("msg", value), std::exception);
  EXPECT_THROW((void)bb->get<std::string>("msg"), std::exception);
}

TEST(Blackboard, TheFirstTypedWriteFixesTheType) {
  auto bb = BT::Blackboard::create();
  bb->set("code", 102500001);
  EXPECT_EQ(bb->entryInfo("code")->type(), typeid(int));
  EXPECT_THROW(bb->set("code", std::string("abc")), BT::RuntimeError);  // the parser's error
  EXPECT_THROW(bb->set("code", Message{}), BT::LogicError);
  EXPECT_EQ(bb->get<int>("code"), 102500001);

  // a text creates an untyped entry, which the first typed write types
  bb->set("flag", std::string("true"));
  EXPECT_FALSE(bb->entryInfo("flag")->isStronglyTyped());
  bb->set("flag", false);
  EXPECT_EQ(bb->entryInfo("flag")->type(), typeid(bool));
  EXPECT_FALSE(bb->get<bool>("flag"));

  // a second text is taken, and fixes a type that refuses a number
  bb->set("name", std::string("retract_arm"));
  bb->set("name", "other");
  EXPECT_THROW(bb->set("name", 5), BT::LogicError);
  EXPECT_EQ(bb->get<std::string>("name"), "other");
}

// Writes of another type into a typed entry. A number goes in when it comes back unchanged
// from the entry's type, where the range is compared in the written type (so a wider entry whose
// limits do not fit refuses every value); a text is parsed into the entry's type; anything else
// is a LogicError. A refused write leaves the entry as it was.
TEST(Blackboard, SetOfAnotherTypeConvertsOrThrows) {
  enum Outcome { kAccepted, kLogicError, kParseError };
  struct Case {
    const char* what;
    std::function<void(BT::Blackboard&)> create;
    std::function<void(BT::Blackboard&)> write;
    Outcome outcome;
    std::function<bool(BT::Blackboard&)> check;
  };
  auto value_is = [](auto expected) {
    return [expected](BT::Blackboard& bb) {
      using T = decltype(expected);
      return bb.getEntry("k")->value.type() == typeid(T) && bb.get<T>("k") == expected;
    };
  };
  const std::vector<Case> cases = {
      {"int 100 into uint8_t", [](auto& bb) { bb.set("k", uint8_t(1)); },
       [](auto& bb) { bb.set("k", 100); }, kAccepted, value_is(uint8_t(100))},
      {"int 300 into uint8_t", [](auto& bb) { bb.set("k", uint8_t(1)); },
       [](auto& bb) { bb.set("k", 300); }, kLogicError, value_is(uint8_t(1))},
      {"int -1 into unsigned", [](auto& bb) { bb.set("k", 1u); }, [](auto& bb) { bb.set("k", -1); },
       kLogicError, value_is(1u)},
      {"unsigned 7 into int", [](auto& bb) { bb.set("k", 1); }, [](auto& bb) { bb.set("k", 7u); },
       kLogicError, value_is(1)},
      {"int into int64_t", [](auto& bb) { bb.set("k", int64_t(1)); },
       [](auto& bb) { bb.set("k", 8); }, kLogicError, value_is(int64_t(1))},
      {"int64_t into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", int64_t(8)); }, kAccepted, value_is(8)},
      {"double 3.0 into int", [](auto& bb) { bb.set("k", 1); }, [](auto& bb) { bb.set("k", 3.0); },
       kAccepted, value_is(3)},
      {"double 2.5 into int", [](auto& bb) { bb.set("k", 1); }, [](auto& bb) { bb.set("k", 2.5); },
       kLogicError, value_is(1)},
      {"double 1e10 into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", 1e10); }, kLogicError, value_is(1)},
      {"double 2^63 into int64_t", [](auto& bb) { bb.set("k", int64_t(1)); },
       [](auto& bb) { bb.set("k", 9223372036854775808.0); }, kLogicError, value_is(int64_t(1))},
      {"int into double", [](auto& bb) { bb.set("k", 0.5); }, [](auto& bb) { bb.set("k", 2); },
       kAccepted, value_is(2.0)},
      {"int 1 into bool", [](auto& bb) { bb.set("k", false); }, [](auto& bb) { bb.set("k", 1); },
       kLogicError, value_is(false)},
      {"text true into bool", [](auto& bb) { bb.set("k", false); },
       [](auto& bb) { bb.set("k", "true"); }, kAccepted, value_is(true)},
      {"text 12 into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", std::string("12")); }, kAccepted, value_is(12)},
      {"text 1.5 into int: its leading number", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", "1.5"); }, kAccepted, value_is(1)},
      {"text abc into int", [](auto& bb) { bb.set("k", 1); }, [](auto& bb) { bb.set("k", "abc"); },
       kParseError, value_is(1)},
      {"int into text",
       [](auto& bb) {
         bb.set("k", "a");
         bb.set("k", "b");
       },
       [](auto& bb) { bb.set("k", 1); }, kLogicError, value_is(std::string("b"))},
      {"Any of int into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", BT::Any(4)); }, kAccepted, value_is(4)},
      {"Any of int64_t into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", BT::Any(int64_t(4))); }, kLogicError, value_is(1)},
      {"Any of text into int", [](auto& bb) { bb.set("k", 1); },
       [](auto& bb) { bb.set("k", BT::Any(std::string("4"))); }, kLogicError, value_is(1)},
      // an entry created from an Any takes the type the Any holds
      {"Any of text into an entry made by an Any of int",
       [](auto& bb) { bb.set("k", BT::Any(42)); },
       [](auto& bb) { bb.set("k", BT::Any(std::string("hello"))); }, kLogicError, value_is(42)},
      {"Any of int into an entry made by an Any of int", [](auto& bb) { bb.set("k", BT::Any(42)); },
       [](auto& bb) { bb.set("k", BT::Any(7)); }, kAccepted, value_is(7)},
      {"text into an entry made by an Any of text",
       [](auto& bb) { bb.set("k", BT::Any(std::string("a"))); }, [](auto& bb) { bb.set("k", "b"); },
       kAccepted, value_is(std::string("b"))},
  };
  for (const auto& c : cases) {
    auto bb = BT::Blackboard::create();
    c.create(*bb);
    switch (c.outcome) {
      case kAccepted:
        EXPECT_NO_THROW(c.write(*bb)) << c.what;
        break;
      case kLogicError:
        EXPECT_THROW(c.write(*bb), BT::LogicError) << c.what;
        break;
      case kParseError:
        EXPECT_THROW(c.write(*bb), BT::RuntimeError) << c.what;
        break;
    }
    EXPECT_TRUE(c.check(*bb)) << c.what;
  }
}

TEST(Blackboard, NumbersAndTextsConvertOnReadWhenTheValueIsKept) {
  auto bb = BT::Blackboard::create();
  bb->set("i", 3);
  bb->set("d", 2.5);
  bb->set("one", 1.0);
  bb->set("u", uint8_t(200));
  bb->set("s", std::string("42"));
  bb->set("v", std::string("1;2"));
  bb->set("yes", std::string("True"));
  bb->set("big", 1e300);
  EXPECT_DOUBLE_EQ(bb->get<double>("i"), 3.0);
  EXPECT_EQ(bb->get<int64_t>("u"), 200);
  EXPECT_THROW((void)bb->get<int>("d"), std::exception);
  EXPECT_THROW((void)bb->get<int8_t>("u"), std::exception);
  EXPECT_EQ(bb->get<std::string>("i"), "3");
  EXPECT_EQ(bb->get<std::string>("d"), "2.500000");
  // a text entry is read as a number (its leading number), but not parsed into other types
  EXPECT_EQ(bb->get<int>("s"), 42);
  EXPECT_THROW((void)bb->get<std::vector<int>>("v"), std::exception);
  // to bool: an integer 0 or 1, a floating point number that is not zero; not a text
  EXPECT_THROW((void)bb->get<bool>("i"), std::exception);
  EXPECT_TRUE(bb->get<bool>("d"));
  EXPECT_TRUE(bb->get<bool>("one"));
  EXPECT_THROW((void)bb->get<bool>("yes"), std::exception);
  // out of range is an error, never a wrapped value
  EXPECT_THROW((void)bb->get<int64_t>("big"), std::exception);
  EXPECT_THROW((void)bb->get<uint64_t>("big"), std::exception);
}

TEST(Blackboard, AnyAnswersForTheStoredType) {
  const BT::Any i(42);
  EXPECT_TRUE(i.isType<int>());
  EXPECT_FALSE(i.isType<int64_t>());
  EXPECT_EQ(i.castedType(), typeid(int64_t));
  EXPECT_TRUE(BT::Any(std::string("x")).isType<std::string>());
  EXPECT_TRUE(BT::Any(2.5f).isType<float>());
  EXPECT_FALSE(BT::Any(2.5f).isType<double>());
  // A floating point number read as an integer: a whole number within the type's range is
  // taken, down to its lowest; anything else throws, from tryCast too.
  EXPECT_EQ(BT::Any(-9223372036854775808.0).tryCast<int64_t>().value_or(0), INT64_MIN);
  EXPECT_EQ(BT::Any(-9223372036854774784.0).cast<int64_t>(), -9223372036854774784LL);
  EXPECT_EQ(BT::Any(-128.0).tryCast<int8_t>().value(), -128);
  EXPECT_EQ(BT::Any(3.0).tryCast<unsigned>().value(), 3u);
  const auto infinity = std::numeric_limits<double>::infinity();
  for (const double number : {1.5, -0.5, infinity, -infinity, std::nan(""), 9223372036854775808.0,
                              -9223372036854777856.0}) {
    EXPECT_THROW((void)BT::Any(number).tryCast<int64_t>(), std::exception) << number;
  }
  EXPECT_THROW((void)BT::Any(18446744073709551616.0).tryCast<uint64_t>(), std::exception);
  EXPECT_THROW((void)BT::Any(-1.0).tryCast<uint64_t>(), std::exception);
  EXPECT_THROW((void)BT::Any(128.0).tryCast<int8_t>(), std::exception);
  EXPECT_THROW((void)BT::Any(-129.0).tryCast<int8_t>(), std::exception);
  // an integer becomes a double only within 2^53 - 1
  EXPECT_DOUBLE_EQ(BT::Any(int64_t(9007199254740991)).cast<double>(), 9007199254740991.0);
  EXPECT_DOUBLE_EQ(BT::Any(-int64_t(9007199254740991)).tryCast<double>().value(),
                   -9007199254740991.0);
}

// A number that does not fit the type it is read as throws, from tryCast too, with the library's
// texts; a text that is no number, or no conversion between the types, is an error value.
TEST(Blackboard, NumbersThatDoNotFitThrowFromTryCast) {
  const char* const kNegative = "Value is negative and can't be converted to unsigned";
  const char* const kAbove = "Value outside the max numerical limit.";
  const char* const kBelow = "Value outside the lovest numerical limit.";
  const char* const kBool = "Implicit casting to bool is not allowed";
  const char* const kFloat = "Invalid floating point to integer conversion";
  const std::vector<std::pair<std::function<void()>, std::string>> throwing = {
      {[] { (void)BT::Any(300).tryCast<uint8_t>(); }, kAbove},
      {[] { (void)BT::Any(-1).tryCast<unsigned>(); }, kNegative},
      {[] { (void)BT::Any(int64_t(-1)).tryCast<uint64_t>(); }, kNegative},
      {[] { (void)BT::Any(UINT64_MAX).tryCast<int64_t>(); }, kAbove},
      {[] { (void)BT::Any(UINT64_MAX).tryCast<int>(); }, kAbove},
      {[] { (void)BT::Any(int64_t(1) << 40).tryCast<int>(); }, kAbove},
      {[] { (void)BT::Any(int64_t(1) << 33).tryCast<uint32_t>(); }, kAbove},
      {[] { (void)BT::Any(-200).tryCast<int8_t>(); }, kBelow},
      {[] { (void)BT::Any(3).tryCast<bool>(); }, kBool},
      {[] { (void)BT::Any(-1).tryCast<bool>(); }, kNegative},
      {[] { (void)BT::Any(-2.5).tryCast<bool>(); }, kNegative},
      {[] { (void)BT::Any(-2.5).cast<bool>(); }, kNegative},
      {[] { (void)BT::Any(-2.5).tryCast<unsigned>(); }, kNegative},
      {[] { (void)BT::Any(2.5).tryCast<int>(); }, kFloat},
      {[] { (void)BT::Any((int64_t(1) << 53) + 1).tryCast<double>(); },
       "Loss of precision when converting a large integer number to floating "
       "point:9007199254740993"},
      {[] { (void)BT::Any(uint64_t(1) << 63).tryCast<double>(); },
       "Loss of precision when converting a large integer number to floating "
       "point:9223372036854775808"},
      {[] { (void)BT::Any().tryCast<int>(); }, "Any::cast failed because it is empty"},
  };
  for (size_t i = 0; i < throwing.size(); i++) {
    try {
      throwing[i].first();
      ADD_FAILURE() << "row " << i << " did not throw";
    } catch (const std::exception& ex) {
      EXPECT_EQ(std::string(ex.what()), throwing[i].second) << "row " << i;
    }
  }
  // what fits is taken: a positive floating point number is true, 0 and 1 are bools
  EXPECT_TRUE(BT::Any(2.5).cast<bool>());
  EXPECT_FALSE(BT::Any(0.0).cast<bool>());
  EXPECT_TRUE(BT::Any(1).tryCast<bool>().value());
  EXPECT_EQ(BT::Any(-128).tryCast<int8_t>().value(), -128);
  EXPECT_EQ(BT::Any(255).tryCast<uint8_t>().value(), 255);
  EXPECT_EQ(BT::Any(INT64_MAX).tryCast<uint64_t>().value(), uint64_t(INT64_MAX));
  // texts: an error value, not an exception
  EXPECT_FALSE(BT::Any(std::string("300")).tryCast<uint8_t>());
  EXPECT_FALSE(BT::Any(std::string("abc")).tryCast<int>());
  EXPECT_FALSE(BT::Any(std::string("1")).tryCast<bool>());
}

// An enum whose underlying type is narrower than int takes no number beyond that type, where
// the library wraps it into another enumerator.
// An enum is read through int: within int, a narrower underlying type takes the number as an
// integral conversion does, as the library does; beyond int, the read fails.
TEST(Blackboard, EnumsAreReadThroughInt) {
  enum class Small : uint8_t { kOne = 1, kTwo = 2 };
  EXPECT_EQ(BT::Any(2).cast<Small>(), Small::kTwo);
  EXPECT_EQ(BT::Any(258).cast<Small>(), Small::kTwo);
  EXPECT_THROW((void)BT::Any(int64_t{1} << 32).cast<Small>(), std::exception);
}

TEST(Blackboard, UnsetKeysAndRootAccess) {
  auto root = BT::Blackboard::create();
  auto child = BT::Blackboard::create(root);
  child->set("@global", 5);
  EXPECT_EQ(root->get<int>("global"), 5);
  EXPECT_EQ(child->get<int>("@global"), 5);
  EXPECT_EQ(child->getEntry("global"), nullptr);  // no remapping

  root->set("a", 1);
  root->set("b", 2);
  auto keys = root->getKeys();
  EXPECT_EQ(keys.size(), 3u);
  root->unset("a");
  EXPECT_EQ(root->getEntry("a"), nullptr);
  root->unset("never_there");
}

TEST(Blackboard, SubtreeRemappingAndAutoremapping) {
  auto parent = BT::Blackboard::create();
  parent->set("outer", 1);
  parent->set("_private", 3);
  auto child = BT::Blackboard::create(parent);
  child->addSubtreeRemapping("inner", "outer");
  EXPECT_EQ(child->get<int>("inner"), 1);
  child->set("inner", 2);
  EXPECT_EQ(parent->get<int>("outer"), 2);
  child->set("local", 4);
  EXPECT_EQ(parent->getEntry("local"), nullptr);

  auto autoremapped = BT::Blackboard::create(parent);
  autoremapped->enableAutoRemapping(true);
  EXPECT_EQ(autoremapped->get<int>("outer"), 2);
  autoremapped->set("created_above", 6);
  EXPECT_EQ(parent->get<int>("created_above"), 6);
  // keys starting with '_' stay private
  EXPECT_EQ(autoremapped->getEntry("_private"), nullptr);
}

TEST(Blackboard, ConcurrentWritersAndReaders) {
  auto bb = BT::Blackboard::create();
  bb->set("counter", 0);
  bb->set("vector", std::vector<double>{});
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4;
  constexpr int kIterations = 2000;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kIterations; i++) {
          // read-modify-write under the entry's lock
          if (auto locked = bb->getAnyLocked("counter")) {
            locked.assign(BT::Any(locked->cast<int>() + 1));
          }
          bb->set("vector", std::vector<double>(size_t(i % 7), double(t)));
          const auto v = bb->get<std::vector<double>>("vector");
          if (v.size() >= 7) {
            failed = true;
          }
          bb->set("key_" + std::to_string(t), i);
          (void)bb->getKeys();
        }
      } catch (...) {
        failed = true;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(bb->get<int>("counter"), kThreads * kIterations);
}
