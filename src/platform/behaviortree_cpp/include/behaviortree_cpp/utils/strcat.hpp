// Joins texts into one std::string with a single allocation.
#pragma once

#include <string>
#include <string_view>

namespace BT {

template <typename... Args>
inline std::string StrCat(const Args&... args) {
  // The extra first element keeps the array from having zero length when there are no arguments.
  const std::string_view parts[] = {std::string_view(""), std::string_view(args)...};
  std::size_t size = 0;
  for (const auto& p : parts) {
    size += p.size();
  }
  std::string out;
  out.reserve(size);
  for (const auto& p : parts) {
    out.append(p.data(), p.size());
  }
  return out;
}

template <typename... Args>
inline void StrAppend(std::string& destination, const Args&... args) {
  // The text is joined before destination changes, so an argument may be destination itself: with
  // s holding "ab", StrAppend(s, s, "c") gives "ababc".
  destination += StrCat(args...);
}

}  // namespace BT
