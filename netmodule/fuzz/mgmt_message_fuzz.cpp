// libFuzzer target: one management message body as the module and the client
// read it. The first byte picks the reader; the rest is the archive.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <span>
#include <string>

#include "netmodule/archive.h"
#include "netmodule/request_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  nb::ArchiveReader in(body);
  switch (data[0] % 4) {
    case 0: {  // the module reading a service request, then answering it
      nb::ServiceRequest req;
      if (nb::ReadRequestWire(in, &req)) {
        nb::ArchiveWriter out;
        nb::WriteRequestWire(out, req);
        nb::WriteReplyWire(out, 1, req);
      }
      break;
    }
    case 1: {  // a client reading a reply into a request with output slots
      nb::ServiceRequest req(2012);
      req.SetKind(17, nb::kSlotKindTable);
      req.SetKind(18, nb::kSlotKindList);
      req.SetKind(19, nb::kSlotKindText);
      int result = 0;
      nb::ReadReplyWire(in, &req, &result);
      break;
    }
    case 2: {  // strings and ints in any order, as handlers read them
      std::string s;
      int32_t v = 0;
      double d = 0;
      while (in.ok() && in.remaining() > 0) {
        if (!in.String(&s) || !in.Int(&v) || !in.Double(&d)) break;
      }
      break;
    }
    default: {  // a raw-size block
      void* block = nullptr;
      int32_t kind = static_cast<int32_t>(body.size() % 64) - 3;
      if (nb::ReadBlockWire(in, kind, &block)) std::free(block);
      break;
    }
  }
  return 0;
}
