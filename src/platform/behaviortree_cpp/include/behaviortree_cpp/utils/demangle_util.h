// Readable type names for error messages.
#pragma once

#include <string>
#include <typeindex>
#include <typeinfo>

namespace BT {

std::string demangle(const std::type_index& index);
std::string demangle(const std::type_info& info);

}  // namespace BT
