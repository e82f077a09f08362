// libFuzzer target: one management message body as the module and the client
// read it. The first byte picks the reader (low two bits) and, for a reply,
// the kinds of the client's three output slots; the rest is the archive.
//
// Checked on every input: whatever a reader accepts is well formed (texts and
// lists end in their zeros, a table's count matches its size and stays within
// kTableMaxEntries), and what the module or the client accepted, written
// again by the same side's writer, reads back to the same words, texts and
// blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "netmodule/archive.h"
#include "netmodule/request_wire.h"

#include "fuzz/fuzz_support.h"

namespace {

constexpr int kTextWords[] = {1, 3, 4, 5, 6, 9, 10};

using nb::fuzz::Check;

// The entries of a list block as its consumers walk it: up to the first
// empty entry.
std::vector<std::string> ListEntries(const char* p) {
  std::vector<std::string> out;
  for (const char* e = p; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) out.emplace_back(e);
  return out;
}

uint32_t TableCount(const void* block) {
  uint32_t n = 0;
  std::memcpy(&n, block, sizeof n);
  return n;
}

// A block of `kind` as its consumer sees it: the text up to its zero, the
// walked entries, or the bytes.
std::vector<std::string> BlockView(int32_t kind, const void* block) {
  if (block == nullptr) return {};
  const char* p = static_cast<const char*>(block);
  if (kind == nb::netmod::kSlotKindText) return {std::string(p)};
  if (kind == nb::netmod::kSlotKindList) return ListEntries(p);
  if (kind == nb::netmod::kSlotKindTable) {
    const uint32_t n = TableCount(block);
    Check(n <= nb::netmod::kTableMaxEntries);
    return {std::string(p, nb::netmod::kTableHeaderBytes + nb::netmod::kTableEntryBytes * n)};
  }
  if (kind > 0) return {std::string(p, static_cast<size_t>(kind))};
  return {};
}

void CheckSameRequest(const nb::netmod::ServiceRequest& a, const nb::netmod::ServiceRequest& b) {
  for (int i = 0; i < nb::netmod::kRequestWords; ++i) {
    if (nb::netmod::IsIntegerWord(i)) Check(a.Word(i) == b.Word(i));
  }
  for (int i : kTextWords) Check(std::strcmp(a.TextOrEmpty(i), b.TextOrEmpty(i)) == 0);
  for (int i = nb::netmod::kWordSlot17; i <= nb::netmod::kWordSlot19; ++i) Check(a.Kind(i) == b.Kind(i));
}

// The module's side: a service request in, then the reply it would send.
void ModuleReadsRequest(std::span<const uint8_t> body) {
  nb::netmod::ArchiveReader in(body);
  nb::netmod::ServiceRequest req;
  if (!nb::netmod::ReadRequestWire(in, &req)) return;
  for (int i = nb::netmod::kWordSlot17; i <= nb::netmod::kWordSlot19; ++i) {
    // A slot that carried data is an input: its kind is cleared, so only an
    // empty slot goes back to the client.
    Check(!req.HasData(i) || req.Kind(i) == nb::netmod::kSlotKindNone);
  }
  // The module's request as a client would send it again reads back the same.
  nb::netmod::ArchiveWriter out;
  nb::netmod::WriteRequestWire(out, req);
  nb::netmod::ArchiveReader again_in(std::span<const uint8_t>(out.bytes()));
  nb::netmod::ServiceRequest again;
  Check(nb::netmod::ReadRequestWire(again_in, &again));
  Check(again_in.remaining() == 0);
  CheckSameRequest(req, again);
  nb::netmod::ArchiveWriter reply;
  nb::netmod::WriteReplyWire(reply, 1, req);
}

int32_t KindFrom(unsigned bits) {
  switch (bits % 4) {
    case 0: return nb::netmod::kSlotKindTable;
    case 1: return nb::netmod::kSlotKindList;
    case 2: return nb::netmod::kSlotKindText;
    default: return 7;  // a raw block of seven bytes
  }
}

// The client's side: a reply into the request it sent, with output slots.
void ClientReadsReply(uint8_t selector, std::span<const uint8_t> body) {
  auto fresh = [selector]() {
    nb::netmod::ServiceRequest req(2012);
    req.SetKind(17, KindFrom(selector >> 2));
    req.SetKind(18, KindFrom(selector >> 4));
    req.SetKind(19, KindFrom(selector >> 6));
    return req;
  };
  nb::netmod::ArchiveReader in(body);
  nb::netmod::ServiceRequest req = fresh();
  int result = 0;
  if (!nb::netmod::ReadReplyWire(in, &req, &result) || result < 1) return;
  std::vector<std::string> views[3];
  for (int i = nb::netmod::kWordSlot17; i <= nb::netmod::kWordSlot19; ++i) {
    views[i - nb::netmod::kWordSlot17] = BlockView(req.Kind(i), req.Block(i));
  }
  // The same reply sent again by a module holding these outputs.
  nb::netmod::ArchiveWriter out;
  nb::netmod::WriteReplyWire(out, result, req);
  nb::netmod::ArchiveReader again_in(std::span<const uint8_t>(out.bytes()));
  nb::netmod::ServiceRequest again = fresh();
  int again_result = 0;
  Check(nb::netmod::ReadReplyWire(again_in, &again, &again_result));
  Check(again_result == result && again_in.remaining() == 0);
  CheckSameRequest(req, again);
  for (int i = nb::netmod::kWordSlot17; i <= nb::netmod::kWordSlot19; ++i) {
    Check(req.HasData(i) == again.HasData(i));
    Check(BlockView(again.Kind(i), again.Block(i)) == views[i - nb::netmod::kWordSlot17]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      ModuleReadsRequest(body);
      break;
    case 1:
      ClientReadsReply(data[0], body);
      break;
    case 2: {  // strings and ints in any order, as handlers read them
      nb::netmod::ArchiveReader in(body);
      std::string s;
      int32_t v = 0;
      double d = 0;
      while (in.ok() && in.remaining() > 0) {
        const size_t before = in.remaining();
        if (!in.String(&s) || !in.Int(&v) || !in.Double(&d)) break;
        Check(in.remaining() < before);
      }
      break;
    }
    default: {  // a block of any kind, as a slot of that kind reads it
      nb::netmod::ArchiveReader in(body);
      void* block = nullptr;
      const int32_t kind = static_cast<int32_t>(body.size() % 64) - 3;
      if (nb::netmod::ReadBlockWire(in, kind, &block)) {
        Check(block != nullptr || kind == nb::netmod::kSlotKindNone);
        if (kind == nb::netmod::kSlotKindTable) Check(TableCount(block) <= nb::netmod::kTableMaxEntries);
        // A consumer's walk stays inside the block (the address checker
        // sees any read past it).
        BlockView(kind, block);
        std::free(block);
      }
      break;
    }
  }
  return 0;
}
