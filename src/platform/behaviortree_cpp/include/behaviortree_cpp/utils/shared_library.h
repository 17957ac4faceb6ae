// Opens a shared library and finds its symbols (dlopen / dlsym).
#pragma once

#include <mutex>
#include <string>

namespace BT {

class SharedLibrary {
 public:
  enum Flags {
    /// The symbols of the library are made available to the libraries loaded after it.
    SHLIB_GLOBAL = 1,
    /// The symbols of the library are not made available to other libraries.
    SHLIB_LOCAL = 2
  };

  SharedLibrary() = default;

  /// Loads the library (see load()).
  explicit SharedLibrary(const std::string& path, int flags = 0);

  /// The library stays loaded when this object is destroyed; call unload() to close it.
  ~SharedLibrary() = default;

  /// Opens the library with RTLD_NOW and, unless SHLIB_LOCAL is given, RTLD_GLOBAL.
  /// Throws RuntimeError with the loader's message when it can't be opened.
  void load(const std::string& path, int flags = 0);

  void unload();

  [[nodiscard]] bool isLoaded() const;

  [[nodiscard]] bool hasSymbol(const std::string& name);

  /// Throws RuntimeError when the symbol is not found.
  [[nodiscard]] void* getSymbol(const std::string& name);

  [[nodiscard]] const std::string& getPath() const;

  /// "lib" on Linux
  [[nodiscard]] static std::string prefix();

  /// ".so" on Linux
  [[nodiscard]] static std::string suffix();

  /// File name of the library with the given name: "lib" + name + ".so" on Linux.
  [[nodiscard]] static std::string getOSName(const std::string& name) {
    return prefix() + name + suffix();
  }

 private:
  void* findSymbol(const std::string& name);

  std::string path_;
  void* handle_ = nullptr;
  std::mutex mutex_;
};

}  // namespace BT
