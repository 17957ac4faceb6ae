// Groot2Publisher: ports, and the answers to the tree and status requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "behaviortree_cpp/bt_factory.h"
#include "behaviortree_cpp/loggers/groot2_protocol.h"
#include "behaviortree_cpp/loggers/groot2_publisher.h"

namespace {

// A publisher on the first two free ports from 17667 on: other programs of the machine (such as
// this test run by someone else) may hold some.
std::unique_ptr<BT::Groot2Publisher> PublisherOnFreePorts(const BT::Tree& tree, unsigned& port) {
  for (port = 17667; port < 19667; port += 2) {
    try {
      return std::make_unique<BT::Groot2Publisher>(tree, port);
    } catch (const std::exception&) {
      // taken: try the next two
    }
  }
  return nullptr;
}

std::vector<std::string> Request(zmq::context_t& context, unsigned port, char type,
                                 char protocol = char(BT::Monitor::kProtocolID)) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 10000);
  socket.connect("tcp://127.0.0.1:" + std::to_string(port));
  const std::string header = {protocol, type, 1, 2, 3, 4};
  socket.send(zmq::buffer(header), zmq::send_flags::none);
  std::vector<zmq::message_t> reply;
  if (!zmq::recv_multipart(socket, std::back_inserter(reply))) {
    return {};
  }
  std::vector<std::string> out;
  for (auto& part : reply) {
    out.emplace_back(static_cast<const char*>(part.data()), part.size());
  }
  return out;
}

BT::Tree MakeTree(BT::BehaviorTreeFactory& factory) {
  return factory.createTreeFromText(R"(<root BTCPP_format="4"><BehaviorTree ID="Main">
      <Sequence name="root_sequence"><AlwaysSuccess name="first"/><Sleep name="wait" msec="5000"/>
      </Sequence></BehaviorTree></root>)");
}

}  // namespace

// As the Groot2 client expects: a reply header is the 6 bytes of the request header followed by
// the tree's 16-byte identifier; a request that is not served gets "error" (and a reason).
TEST(Groot2Publisher, AnswersTreeAndStatusRequests) {
  BT::BehaviorTreeFactory factory;
  auto tree = MakeTree(factory);
  unsigned port = 0;
  const auto publisher = PublisherOnFreePorts(tree, port);
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(tree.tickExactlyOnce(), BT::NodeStatus::RUNNING);

  zmq::context_t context;
  auto reply = Request(context, port, 'T');
  ASSERT_EQ(reply.size(), 2u);
  ASSERT_EQ(reply[0].size(), 22u);
  EXPECT_EQ(reply[0].substr(0, 6), std::string({char(BT::Monitor::kProtocolID), 'T', 1, 2, 3, 4}));
  const std::string tree_id = reply[0].substr(6);
  EXPECT_EQ(tree_id[6] & 0xF0, 0x40);  // a version 4 UUID
  EXPECT_NE(reply[1].find("name=\"root_sequence\" _uid=\"1\""), std::string::npos) << reply[1];
  EXPECT_NE(reply[1].find("<Sleep name=\"wait\" _uid=\"3\""), std::string::npos) << reply[1];

  reply = Request(context, port, 'S');
  ASSERT_EQ(reply.size(), 2u);
  ASSERT_EQ(reply[0].size(), 22u);
  EXPECT_EQ(reply[0][1], 'S');
  EXPECT_EQ(reply[0].substr(6), tree_id);  // the same tree, the same identifier
  const std::string& states = reply[1];
  ASSERT_EQ(states.size(), 9u);  // 3 nodes: uid (little-endian) and status
  EXPECT_EQ(states.substr(0, 3), std::string({1, 0, char(BT::NodeStatus::RUNNING)}));
  EXPECT_EQ(states.substr(3, 2), std::string({2, 0}));
  EXPECT_EQ(states.substr(6, 3), std::string({3, 0, char(BT::NodeStatus::RUNNING)}));
  // a node reset to IDLE is written 10 + the status it had
  tree.haltTree();
  reply = Request(context, port, 'S');
  ASSERT_EQ(reply.size(), 2u);
  ASSERT_EQ(reply[1].size(), 9u);
  EXPECT_EQ(reply[1].substr(6, 3), std::string({3, 0, char(10 + int(BT::NodeStatus::RUNNING))}));

  reply = Request(context, port, '?');
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0], "error");

  // a request of another protocol is answered as usual, under this publisher's protocol byte
  reply = Request(context, port, 'T', char(BT::Monitor::kProtocolID + 1));
  ASSERT_EQ(reply.size(), 2u);
  ASSERT_EQ(reply[0].size(), 22u);
  EXPECT_EQ(reply[0].substr(0, 6), std::string({char(BT::Monitor::kProtocolID), 'T', 1, 2, 3, 4}));
  EXPECT_EQ(reply[0].substr(6), tree_id);
  EXPECT_NE(reply[1].find("name=\"root_sequence\" _uid=\"1\""), std::string::npos) << reply[1];
}

TEST(Groot2Publisher, ASecondPublisherOnATakenPortThrows) {
  BT::BehaviorTreeFactory factory;
  auto tree = MakeTree(factory);
  unsigned port = 0;
  auto first = PublisherOnFreePorts(tree, port);
  ASSERT_NE(first, nullptr);
  EXPECT_THROW(BT::Groot2Publisher(tree, port), std::exception);
  EXPECT_THROW(BT::Groot2Publisher(tree, port - 1), std::exception);  // uses `port` too

  // a port taken by another socket of the process (one the system picked as free)
  zmq::context_t context;
  zmq::socket_t blocker(context, zmq::socket_type::rep);
  blocker.bind("tcp://*:*");
  const std::string endpoint = blocker.get(zmq::sockopt::last_endpoint);
  const auto taken = static_cast<unsigned>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
  EXPECT_THROW(BT::Groot2Publisher(tree, taken), std::exception);

  // the port is free again once the publisher is destroyed
  first.reset();
  EXPECT_NO_THROW(BT::Groot2Publisher(tree, port));
}
