#include "setup/resources.h"

#include <iterator>

// Symbols the linker makes for each embedded file (ld -r -b binary on a file
// named res_<id>); see setup/CMakeLists.txt.
#define NB_RESOURCE_SYMBOLS(id)                  \
  extern "C" const uint8_t _binary_res_##id##_start[]; \
  extern "C" const uint8_t _binary_res_##id##_end[];
NB_RESOURCE_SYMBOLS(3001)
NB_RESOURCE_SYMBOLS(8003)
NB_RESOURCE_SYMBOLS(3101)
NB_RESOURCE_SYMBOLS(3102)
NB_RESOURCE_SYMBOLS(3103)
NB_RESOURCE_SYMBOLS(8007)
NB_RESOURCE_SYMBOLS(8008)
NB_RESOURCE_SYMBOLS(9001)
NB_RESOURCE_SYMBOLS(9002)
NB_RESOURCE_SYMBOLS(9003)
NB_RESOURCE_SYMBOLS(9004)
#undef NB_RESOURCE_SYMBOLS

namespace nb::setup {

namespace {

#define NB_RESOURCE(id, name, mode) \
  Resource{id, name, mode, _binary_res_##id##_start, static_cast<size_t>(_binary_res_##id##_end - _binary_res_##id##_start)}

const Resource kResources[] = {
    NB_RESOURCE(3001, "Uninstall", 0755),
    NB_RESOURCE(8003, "EULA.txt", 0644),
    NB_RESOURCE(3101, "KTFSSvc", 0755),
    NB_RESOURCE(3102, "KTF_MDL.so", 0755),
    NB_RESOURCE(3103, "KTF.so", 0755),
    // The hives hold the accounts' password digests: root's alone.
    NB_RESOURCE(8007, "NBKTF.hiv", 0600),
    NB_RESOURCE(8008, "NBKTFTmplt.hiv", 0600),
    NB_RESOURCE(9001, "nbwebhost", 0755),
    NB_RESOURCE(9002, "nbiisreset", 0755),
    NB_RESOURCE(9003, "nbsite", 0755),
    NB_RESOURCE(9004, "nbsc", 0755),
};

#undef NB_RESOURCE

}  // namespace

const Resource* FindResource(int id) {
  for (const Resource& r : kResources) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace nb::setup
