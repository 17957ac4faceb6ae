// Logs one line at each level through the process-wide logger, then prints the message counter.
// With an argument N it logs N INFO lines instead.
#include <cstdlib>
#include <iostream>

#include "kestrane/logger/logger.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const int count = std::atoi(argv[1]);
    for (int i = 1; i <= count; ++i) {
      LOG_INFO("line {}", i);
    }
  } else {
    LOG_DEBUG("debug {}", 1);
    LOG_INFO("info {}", 2);
    LOG_WARN("warn {}", 3);
    LOG_ERROR("error {}", 4);
  }
  std::cout << "counter=" << static_cast<unsigned>(kestrane::Logger::Instance().Counter())
            << std::endl;
  return 0;
}
