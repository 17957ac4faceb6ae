// Signal: a list of callbacks that the subscribers keep alive by holding their Subscriber.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace BT {

template <typename... CallableArgs>
class Signal {
 public:
  using CallableFunction = std::function<void(CallableArgs...)>;
  using Subscriber = std::shared_ptr<CallableFunction>;

  /// Calls every live subscriber; the ones released are dropped.
  void notify(CallableArgs... args) {
    for (size_t i = 0; i < subscribers_.size();) {
      if (auto sub = subscribers_[i].lock()) {
        (*sub)(args...);
        i++;
      } else {
        subscribers_.erase(subscribers_.begin() + long(i));
      }
    }
  }

  /// The callback is called as long as the returned Subscriber is held.
  [[nodiscard]] Subscriber subscribe(CallableFunction func) {
    Subscriber sub = std::make_shared<CallableFunction>(std::move(func));
    subscribers_.emplace_back(sub);
    return sub;
  }

 private:
  std::vector<std::weak_ptr<CallableFunction>> subscribers_;
};

}  // namespace BT
