// Blackboard: typing of entries, reads, remapping, thread safety.
#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_THROW(bb->set("code", std::string("abc")), BT::LogicError);
  EXPECT_THROW(bb->set("code", Message{}), BT::LogicError);
  EXPECT_THROW(bb->set("code", 1.5), BT::LogicError);
  EXPECT_EQ(bb->get<int>("code"), 102500001);

  // values that convert without loss are accepted, in the entry's type
  bb->set("code", std::string("12"));
  EXPECT_EQ(bb->getEntry("code")->value.type(), typeid(int));
  EXPECT_EQ(bb->get<int>("code"), 12);
  bb->set("code", 13.0);
  bb->set("code", int64_t(14));
  EXPECT_EQ(bb->get<int>("code"), 14);

  // a text entry takes a type at its first typed write
  bb->set("name", std::string("retract_arm"));
  EXPECT_FALSE(bb->entryInfo("name")->isStronglyTyped());
  bb->set("name", std::string("other"));
  bb->set("flag", std::string("true"));
  bb->set("flag", false);
  EXPECT_EQ(bb->entryInfo("flag")->type(), typeid(bool));
  EXPECT_FALSE(bb->get<bool>("flag"));
}

TEST(Blackboard, NumbersAndTextsConvertOnReadWhenTheValueIsKept) {
  auto bb = BT::Blackboard::create();
  bb->set("i", 3);
  bb->set("d", 2.5);
  bb->set("u", uint8_t(200));
  bb->set("s", std::string("42"));
  bb->set("v", std::string("1;2"));
  EXPECT_DOUBLE_EQ(bb->get<double>("i"), 3.0);
  EXPECT_EQ(bb->get<int64_t>("u"), 200);
  EXPECT_THROW((void)bb->get<int>("d"), std::exception);
  EXPECT_THROW((void)bb->get<int8_t>("u"), std::exception);
  EXPECT_EQ(bb->get<std::string>("i"), "3");
  EXPECT_EQ(bb->get<int>("s"), 42);
  EXPECT_EQ(bb->get<std::vector<int>>("v"), (std::vector<int>{1, 2}));
  EXPECT_THROW((void)bb->get<bool>("i"), std::exception);  // 3 is not a bool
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
