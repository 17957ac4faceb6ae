// Logs one line at each level through the process-wide logger, then prints the message counter.
// With an argument N it logs N INFO lines instead; with "colour", one INFO line in colour.
// With "flood N" it logs N INFO lines, writes "logged" to descriptor 3 and returns; with
// "flood-wait N", it then waits (at most 60 s) until its lines are written, and returns.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kestrane/logger/logger.hpp"

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]).rfind("flood", 0) == 0) {
    const int count = std::atoi(argv[2]);
    for (int i = 1; i <= count; ++i) {
      LOG_INFO("line {}", i);
    }
    const ssize_t written = ::write(3, "logged\n", 7);
    if (std::string(argv[1]) == "flood-wait") {
      kestrane::Logger::Instance().Flush(std::chrono::seconds(60));
    }
    return written == 7 ? 0 : 1;
  }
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
  kestrane::Logger::Instance().Flush(std::chrono::seconds(60));
  std::cout << "counter=" << static_cast<unsigned>(kestrane::Logger::Instance().Counter())
            << std::endl;
  return 0;
}
