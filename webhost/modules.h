// Filter and extension modules, each loaded once per image path with dlopen
// and initialised once; unloaded (after their terminate call) at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "webhost/isapi.h"

namespace nb::web {

struct FilterModule {
  std::string name;
  std::string path;
  DlHandle handle;
  PFN_HttpFilterProc proc = nullptr;
  PFN_TerminateFilter terminate = nullptr;
  uint32_t flags = 0;  // from GetFilterVersion
};

struct ExtensionModule {
  std::string path;
  DlHandle handle;
  PFN_HttpExtensionProc proc = nullptr;
  PFN_TerminateExtension terminate = nullptr;
};

class ModuleSet {
 public:
  ModuleSet() = default;
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;
  ~ModuleSet();

  // Loads (or finds) a filter. nullptr when it cannot be loaded or its
  // GetFilterVersion fails (reported); the site then runs without it.
  const FilterModule* Filter(const std::string& name, const std::string& path);
  // Loads (or finds) an extension. nullptr on failure (reported).
  const ExtensionModule* Extension(const std::string& path);
  // Calls every TerminateFilter / TerminateExtension once, then unloads.
  void Shutdown();

 private:
  std::vector<std::unique_ptr<FilterModule>> filters_;
  std::vector<std::unique_ptr<ExtensionModule>> extensions_;
  bool down_ = false;
};

}  // namespace nb::web
