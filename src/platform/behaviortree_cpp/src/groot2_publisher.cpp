#include "behaviortree_cpp/loggers/groot2_publisher.h"

#include "behaviortree_cpp/xml_parsing.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace BT {

namespace {
std::mutex& UsedPortsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<unsigned>& UsedPorts() {
  static std::set<unsigned> ports;
  return ports;
}
}  // namespace

struct Groot2Publisher::PImpl {
  unsigned server_port = 0;
  std::string tree_xml;
  std::vector<std::weak_ptr<TreeNode>> nodes;

  zmq::context_t context;
  zmq::socket_t server;
  zmq::socket_t publisher;
  std::thread server_thread;
  std::atomic_bool active{true};
  std::atomic<int64_t> max_heartbeat_delay_ms{5000};

  PImpl() : server(context, zmq::socket_type::rep), publisher(context, zmq::socket_type::pub) {}

  std::string statusBuffer() const {
    std::string buffer;
    buffer.reserve(nodes.size() * 3);
    for (const auto& weak_node : nodes) {
      if (auto node = weak_node.lock()) {
        const uint16_t uid = node->UID();
        buffer.push_back(char(uid & 0xff));
        buffer.push_back(char(uid >> 8));
        buffer.push_back(char(node->status()));
      }
    }
    return buffer;
  }

  void serverLoop() {
    zmq::pollitem_t items[] = {{static_cast<void*>(server), 0, ZMQ_POLLIN, 0}};
    while (active) {
      try {
        zmq::poll(items, 1, std::chrono::milliseconds(100));
        if (!(items[0].revents & ZMQ_POLLIN)) {
          continue;
        }
        std::vector<zmq::message_t> request;
        if (!zmq::recv_multipart(server, std::back_inserter(request), zmq::recv_flags::dontwait)) {
          continue;
        }
        std::vector<zmq::message_t> reply;
        if (request.empty() || request[0].size() < 6) {
          reply.emplace_back(std::string("error"));
          reply.emplace_back(std::string("bad request header"));
          zmq::send_multipart(server, reply);
          continue;
        }
        std::string header(static_cast<const char*>(request[0].data()), request[0].size());
        const char type = header[1];
        std::string payload;
        if (type == 'T') {
          payload = tree_xml;
        } else if (type == 'S') {
          payload = statusBuffer();
        } else {
          header[1] = 'E';
          payload = std::string("unsupported request type '") + type + "'";
        }
        reply.emplace_back(header);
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
  {
    std::unique_lock<std::mutex> lock(UsedPortsMutex());
    if (UsedPorts().count(server_port) != 0 || UsedPorts().count(server_port + 1) != 0) {
      throw LogicError("Another instance of Groot2Publisher is using port ",
                       std::to_string(server_port));
    }
    UsedPorts().insert(server_port);
    UsedPorts().insert(server_port + 1);
  }
  _p->server_port = server_port;

  try {
    _p->server.set(zmq::sockopt::linger, 0);
    _p->publisher.set(zmq::sockopt::linger, 0);
    _p->server.bind("tcp://*:" + std::to_string(server_port));
    _p->publisher.bind("tcp://*:" + std::to_string(server_port + 1));
  } catch (zmq::error_t& err) {
    std::unique_lock<std::mutex> lock(UsedPortsMutex());
    UsedPorts().erase(server_port);
    UsedPorts().erase(server_port + 1);
    throw RuntimeError("Groot2Publisher can't bind the ports ", std::to_string(server_port),
                       " and ", std::to_string(server_port + 1), ": ", err.what());
  }

  _p->tree_xml = WriteTreeToXML(tree, true, true);
  for (const auto& subtree : tree.subtrees) {
    for (const auto& node : subtree->nodes) {
      _p->nodes.push_back(node);
    }
  }
  _p->server_thread = std::thread([this] { _p->serverLoop(); });
}

Groot2Publisher::~Groot2Publisher() {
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

void Groot2Publisher::setMaxHeartbeatDelay(std::chrono::milliseconds delay) {
  _p->max_heartbeat_delay_ms = delay.count();
}

std::chrono::milliseconds Groot2Publisher::maxHeartbeatDelay() const {
  return std::chrono::milliseconds(_p->max_heartbeat_delay_ms.load());
}

}  // namespace BT
