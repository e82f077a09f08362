// The deliverables Setup carries, linked into it as binary objects at build
// time, with their resource numbers and where each one is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nb::setup {

enum ResourceId : int {
  kResUninstall = 3001,
  kResEula = 8003,
  kResService = 3101,
  kResNetModule = 3102,
  kResFilter = 3103,
  kResHive = 8007,
  kResTemplateHive = 8008,
  // The web host, written only where Setup installs it (no counterpart in
  // the numbering of the other resources: they are ours).
  kResWebHost = 9001,
  kResWebHostControl = 9002,
  kResSiteTool = 9003,
  kResServiceTool = 9004,
};

struct Resource {
  int id;
  const char* name;        // target name relative to its folder
  unsigned mode;           // file mode once written
  const uint8_t* data;
  size_t size;
};

// The resource by number; null when this Setup does not carry it.
const Resource* FindResource(int id);

}  // namespace nb::setup
