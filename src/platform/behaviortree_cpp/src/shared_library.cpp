/*
 * Holds one dlopen() handle behind a mutex: loading fills it, symbol lookups read it through
 * findSymbol(), and unloading closes and clears it so that the object can load again. A failed
 * load or getSymbol() throws, while hasSymbol() just reports false.
 */
#include "behaviortree_cpp/utils/shared_library.h"

#include <dlfcn.h>

#include "behaviortree_cpp/exceptions.h"

namespace BT {

SharedLibrary::SharedLibrary(const std::string& path, int flags) {
  load(path, flags);
}

void SharedLibrary::load(const std::string& path, int flags) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (handle_) {
    throw RuntimeError("Library already loaded: ", path);
  }
  // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here and not
  // at the first call. Without SHLIB_LOCAL the symbols become visible to libraries loaded later.
  const int mode = RTLD_NOW | ((flags & SHLIB_LOCAL) ? RTLD_LOCAL : RTLD_GLOBAL);
  handle_ = dlopen(path.c_str(), mode);
  if (!handle_) {
    const char* err = dlerror();
    throw RuntimeError("Could not load library: ", err ? std::string(err) : path);
  }
  path_ = path;
}

void SharedLibrary::unload() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

bool SharedLibrary::isLoaded() const {
  return handle_ != nullptr;
}

bool SharedLibrary::hasSymbol(const std::string& name) {
  return findSymbol(name) != nullptr;
}

void* SharedLibrary::getSymbol(const std::string& name) {
  void* result = findSymbol(name);
  if (!result) {
    throw RuntimeError("[SharedLibrary::getSymbol]: can't find symbol ", name);
  }
  return result;
}

const std::string& SharedLibrary::getPath() const {
  return path_;
}

std::string SharedLibrary::prefix() {
  return "lib";
}

std::string SharedLibrary::suffix() {
  return ".so";
}

void* SharedLibrary::findSymbol(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!handle_) {
    return nullptr;
  }
  return dlsym(handle_, name.c_str());
}

}  // namespace BT
