// Logs one line at each level through the process-wide logger, then prints the message counter.
// With an argument N it logs N INFO lines instead; with "colour", one INFO line in colour.
#include <cstdlib>
#include <iostream>
#include <string>

#include "kestrane/logger/logger.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "colour") {
    LOG_INFO(BOLD_MAGENTA + "cost {} ms" + RESET, 5);
  } else if (argc > 1) {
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
