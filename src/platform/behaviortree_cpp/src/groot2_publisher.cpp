/*
 * Serves the structure and live node states of a behavior tree to remote clients over ZeroMQ. The
 * constructor takes the tree's XML, lays out the status buffer, claims two consecutive ports,
 * binds both sockets, subscribes to status changes and then starts a thread that answers requests.
 * After that, callback() overwrites single bytes of the buffer while the thread copies it whole,
 * both under status_mutex. The destructor runs the other way: it disables the callbacks, joins the
 * thread, closes the sockets and then gives the ports back.
 */
#include "behaviortree_cpp/loggers/groot2_publisher.h"

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "behaviortree_cpp/xml_parsing.h"

namespace BT {

namespace {
// Must be held around every access to UsedPorts(). Both are function-local statics, created on
// first use, so a publisher built during static initialization finds them ready.
std::mutex& UsedPortsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<unsigned>& UsedPorts() {
  static std::set<unsigned> ports;
  return ports;
}

// A random (version 4) UUID: the identifier of the tree in every reply header.
std::array<char, Monitor::kTreeIdSize> RandomTreeId() {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> byte(0, 255);
  std::array<char, Monitor::kTreeIdSize> id{};
  for (char& c : id) {
    c = static_cast<char>(byte(generator));
  }
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
  id[6] = static_cast<char>((id[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
  id[8] = static_cast<char>((id[8] & 0x3F) | 0x80);  // variant 10
  return id;
}

// The code of a status in the status reply: IDLE is 10 + the status the node had before.
char StatusCode(NodeStatus prev_status, NodeStatus status) {
  if (status == NodeStatus::IDLE) {
    return static_cast<char>(10 + static_cast<int>(prev_status));
  }
  return static_cast<char>(status);
}
}  // namespace

struct Groot2Publisher::PImpl {
  unsigned server_port = 0;
  std::string tree_xml;
  std::array<char, Monitor::kTreeIdSize> tree_id = RandomTreeId();

  // 3 bytes per node: uid (little-endian), status code; indexed by uid
  std::mutex status_mutex;
  std::string status_buffer;
  // Position of each node's status byte in status_buffer, not of the start of its record: 2 for
  // the first node, 5 for the second. Filled by the constructor and only read afterwards.
  std::unordered_map<uint16_t, size_t> status_offset;

  // Declared before the sockets so that it is built first and destroyed last; a socket needs a
  // living context.
  zmq::context_t context;
  zmq::socket_t server;
  zmq::socket_t publisher;
  std::thread server_thread;
  std::atomic_bool active{true};
  std::atomic<int64_t> max_heartbeat_delay_ms{5000};

  PImpl() : server(context, zmq::socket_type::rep), publisher(context, zmq::socket_type::pub) {}

  // A reply socket must answer a request before it can receive the next one, so a refused request
  // needs this two-part reply too.
  void sendError(const std::string& why) {
    std::vector<zmq::message_t> reply;
    reply.emplace_back(std::string("error"));
    reply.emplace_back(why);
    zmq::send_multipart(server, reply);
  }

  // Runs on server_thread. ZeroMQ sockets must not be shared between threads, so the server socket
  // is bound before this thread starts and closed after it has ended.
  void serverLoop() {
    zmq::pollitem_t items[] = {{static_cast<void*>(server), 0, ZMQ_POLLIN, 0}};
    while (active) {
      try {
        // The timeout bounds how long the destructor waits: without requests, `active` is looked
        // at about every 100 ms.
        zmq::poll(items, 1, std::chrono::milliseconds(100));
        if (!(items[0].revents & ZMQ_POLLIN)) {
          continue;
        }
        std::vector<zmq::message_t> request;
        if (!zmq::recv_multipart(server, std::back_inserter(request), zmq::recv_flags::dontwait)) {
          continue;
        }
        if (request.empty() || request[0].size() != Monitor::kRequestHeaderSize) {
          sendError("wrong request header");
          continue;
        }
        const std::string request_header(static_cast<const char*>(request[0].data()),
                                         request[0].size());
        std::string payload;
        switch (static_cast<uint8_t>(request_header[1])) {
          case Monitor::FULLTREE:
            payload = tree_xml;
            break;
          case Monitor::STATUS: {
            // Held only while copying. The reply is sent from the copy after the lock is released,
            // so sending does not hold up callback().
            std::lock_guard<std::mutex> lock(status_mutex);
            payload = status_buffer;
            break;
          }
          default:
            sendError("Request not recognized");
            continue;
        }
        // the request's header under this publisher's protocol byte, whatever the request's was
        std::string reply_header = request_header;
        reply_header[0] = static_cast<char>(Monitor::kProtocolID);
        std::vector<zmq::message_t> reply;
        reply.emplace_back(reply_header + std::string(tree_id.data(), tree_id.size()));
        reply.emplace_back(payload);
        zmq::send_multipart(server, reply);
      } catch (zmq::error_t&) {
        if (!active) {
          break;
        }
      }
    }
  }
};

Groot2Publisher::Groot2Publisher(const BT::Tree& tree, unsigned server_port) : _p(new PImpl) {
  _p->tree_xml = WriteTreeToXML(tree, true, true);
  for (const auto& subtree : tree.subtrees) {
    for (const auto& node : subtree->nodes) {
      const uint16_t uid = node->UID();
      // Low byte first: uid 258 (0x0102) is stored as 2, 1, followed by the status byte.
      _p->status_buffer.push_back(static_cast<char>(uid & 0xff));
      _p->status_buffer.push_back(static_cast<char>(uid >> 8));
      _p->status_offset[uid] = _p->status_buffer.size();
      _p->status_buffer.push_back(static_cast<char>(NodeStatus::IDLE));
    }
  }

  {
    std::unique_lock<std::mutex> lock(UsedPortsMutex());
    // Both ports are tested and inserted under one lock. With a publisher on 5000 and 5001, a
    // request for 4999 is refused as well, because its second port would be 5000.
    if (UsedPorts().count(server_port) != 0 || UsedPorts().count(server_port + 1) != 0) {
      throw LogicError("Another instance of Groot2Publisher is using port ",
                       std::to_string(server_port));
    }
    UsedPorts().insert(server_port);
    UsedPorts().insert(server_port + 1);
  }
  _p->server_port = server_port;

  try {
    // With no linger time, unsent messages are dropped on close instead of making the context wait
    // for them at shutdown.
    _p->server.set(zmq::sockopt::linger, 0);
    _p->publisher.set(zmq::sockopt::linger, 0);
    _p->server.bind("tcp://*:" + std::to_string(server_port));
    _p->publisher.bind("tcp://*:" + std::to_string(server_port + 1));
  } catch (zmq::error_t& err) {
    // The destructor does not run for a constructor that throws, so the claimed ports must be
    // given back here, or they would stay blocked for the life of the process.
    std::unique_lock<std::mutex> lock(UsedPortsMutex());
    UsedPorts().erase(server_port);
    UsedPorts().erase(server_port + 1);
    throw RuntimeError("Groot2Publisher can't bind the ports ", std::to_string(server_port),
                       " and ", std::to_string(server_port + 1), ": ", err.what());
  }

  // Comes after status_offset is complete, since callback() may look up nodes as soon as the
  // subscription exists.
  try {
    // the states follow the status changes from now on
    subscribeToTreeChanges(tree.rootNode());
  } catch (...) {
    std::unique_lock<std::mutex> lock(UsedPortsMutex());
    UsedPorts().erase(server_port);
    UsedPorts().erase(server_port + 1);
    throw;
  }
  _p->server_thread = std::thread([this] { _p->serverLoop(); });
}

Groot2Publisher::~Groot2Publisher() {
  // no status change reaches this object once it is being destroyed
  setEnabled(false);
  _p->active = false;
  if (_p->server_thread.joinable()) {
    _p->server_thread.join();
  }
  _p->server.close();
  _p->publisher.close();
  std::unique_lock<std::mutex> lock(UsedPortsMutex());
  UsedPorts().erase(_p->server_port);
  UsedPorts().erase(_p->server_port + 1);
}

void Groot2Publisher::callback(Duration /*timestamp*/, const TreeNode& node, NodeStatus prev_status,
                               NodeStatus status) {
  std::lock_guard<std::mutex> lock(_p->status_mutex);
  auto it = _p->status_offset.find(node.UID());
  // Nodes that were not in the tree at construction have no offset and are ignored. A known node's
  // byte is replaced in place, so the buffer never changes size here.
  if (it != _p->status_offset.end()) {
    _p->status_buffer[it->second] = StatusCode(prev_status, status);
  }
}

void Groot2Publisher::setMaxHeartbeatDelay(std::chrono::milliseconds delay) {
  _p->max_heartbeat_delay_ms = delay.count();
}

std::chrono::milliseconds Groot2Publisher::maxHeartbeatDelay() const {
  return std::chrono::milliseconds(_p->max_heartbeat_delay_ms.load());
}

}  // namespace BT
