/*
 * Converts a ServiceRequest to and from its wire form for handler 6, used on both ends. A request
 * goes out as all its words, with pointer words replaced by 1/0 presence flags, then the kinds of
 * slots 17 to 19, then the blocks of the present slots and the present text words in kTextWords
 * order; the reader follows the same order. A slot with a kind but no data is an output slot:
 * ReadRequestWire keeps its kind so WriteReplyWire sends it back, while input slots get kind none.
 * A reply is the result and, only when it is 1 or more, the four result words plus a flag and a
 * block per output slot.
 */
#include "netmodule/request_wire.h"

#include <cstdlib>
#include <cstring>

namespace nb::netmod {

namespace {

// Text slots in the order their strings follow the blocks.
constexpr int kTextWords[] = {1, 3, 4, 5, 6, 9, 10};

// Kinds below kSlotKindTable are rejected before any block is read. A kind that passes but matches
// no case in ReadBlockWire and is not kSlotKindNone fails there.
bool ValidKind(int32_t kind) { return kind >= kSlotKindTable; }

// Returns a malloc'd copy of len bytes followed by `zeros` zero bytes, or null when allocation
// fails, which ReadBlockWire reports as failure; text gets one zero as its terminator.
void* CopyBytes(const void* data, size_t len, size_t zeros) {
  char* p = static_cast<char*>(std::malloc(len + zeros));
  if (p == nullptr) return nullptr;
  if (len > 0) std::memcpy(p, data, len);
  std::memset(p + len, 0, zeros);
  return p;
}

}  // namespace

void WriteBlockWire(ArchiveWriter& out, int32_t kind, const void* block) {
  const char* p = static_cast<const char*>(block);
  if (kind == kSlotKindText) {
    out.String(p != nullptr ? p : "");
  } else if (kind == kSlotKindList) {
    std::string joined;
    // A list is a run of NUL-terminated entries ended by an empty one, so "a\0b\0\0" is sent as
    // "a\r\nb".
    for (const char* e = p; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
      if (e != p) joined += "\r\n";
      joined += e;
    }
    out.String(joined);
  } else if (kind == kSlotKindTable) {
    uint32_t n = 0;
    if (p != nullptr) std::memcpy(&n, p, sizeof(n));
    if (n > kTableMaxEntries) n = kTableMaxEntries;  // never read past what a table may hold
    // size covers the header plus n entries, so a table holding 3 entries sends kTableHeaderBytes
    // + 3 * kTableEntryBytes bytes.
    uint32_t size = static_cast<uint32_t>(kTableHeaderBytes + kTableEntryBytes * n);
    out.UInt(size);
    if (p != nullptr) {
      out.Raw(p, size);
    }
  } else if (kind > 0) {
    // A positive kind is a fixed block length in bytes, sent raw without a length prefix; the
    // reader uses the same kind as the length.
    out.Raw(p, static_cast<size_t>(kind));
  }
}

bool ReadBlockWire(ArchiveReader& in, int32_t kind, void** block) {
  *block = nullptr;
  if (kind == kSlotKindText) {
    std::string s;
    if (!in.String(&s)) return false;
    *block = CopyBytes(s.data(), s.size(), 1);
  } else if (kind == kSlotKindList) {
    std::string s;
    if (!in.String(&s)) return false;
    // "a\r\nb" becomes "a\0b\0" and the empty entry that ends the list.
    std::string entries;
    size_t start = 0;
    for (;;) {
      size_t at = s.find("\r\n", start);
      // An empty string yields "\0" plus the zero CopyBytes adds, which is an empty list.
      entries.append(s, start, at == std::string::npos ? std::string::npos : at - start);
      entries.push_back('\0');
      if (at == std::string::npos) break;
      start = at + 2;
    }
    *block = CopyBytes(entries.data(), entries.size(), 1);
  } else if (kind == kSlotKindTable) {
    uint32_t size = 0;
    if (!in.UInt(&size)) return false;
    // The size must be a header plus whole entries, and the count in the first four bytes must
    // agree with it, so a malformed table is refused before it is copied.
    if (size < kTableHeaderBytes || (size - kTableHeaderBytes) % kTableEntryBytes != 0) return false;
    uint32_t n = static_cast<uint32_t>((size - kTableHeaderBytes) / kTableEntryBytes);
    const uint8_t* p = nullptr;
    if (n > kTableMaxEntries || !in.Raw(size, &p)) return false;
    uint32_t count = 0;
    std::memcpy(&count, p, sizeof(count));
    if (count != n) return false;
    *block = CopyBytes(p, size, 0);
  } else if (kind > 0) {
    const uint8_t* p = nullptr;
    if (!in.Raw(static_cast<size_t>(kind), &p)) return false;
    *block = CopyBytes(p, static_cast<size_t>(kind), 0);
  } else {
    return kind == kSlotKindNone;
  }
  // A null block at this point means CopyBytes could not allocate.
  return *block != nullptr;
}

void WriteRequestWire(ArchiveWriter& out, const ServiceRequest& request) {
  for (int i = 0; i < kRequestWords; ++i) {
    // Pointer words travel only as presence flags; their content follows after the slot kinds.
    out.UInt(IsPointerWord(i) ? (request.HasData(i) ? 1u : 0u) : request.Word(i));
  }
  // All three kinds are sent even for empty slots, so the server learns which slots are outputs.
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) out.Int(request.Kind(i));
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) {
    if (request.HasData(i)) WriteBlockWire(out, request.Kind(i), request.Block(i));
  }
  for (int i : kTextWords) {
    if (request.HasData(i)) out.String(request.Text(i));
  }
}

bool ReadRequestWire(ArchiveReader& in, ServiceRequest* request, std::string* why) {
  bool present[kRequestWords] = {};
  for (int i = 0; i < kRequestWords; ++i) {
    uint32_t v = 0;
    if (!in.UInt(&v)) {
      if (why != nullptr) *why = "truncated record";
      return false;
    }
    if (IsPointerWord(i)) {
      present[i] = v != 0;
    } else {
      request->SetWord(i, v);
    }
  }
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) {
    int32_t k = 0;
    if (!in.Int(&k) || !ValidKind(k)) {
      if (why != nullptr) *why = "bad slot kind";
      return false;
    }
    request->SetKind(i, k);
  }
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) {
    if (!present[i]) continue;
    void* block = nullptr;
    if (!ReadBlockWire(in, request->Kind(i), &block)) {
      if (why != nullptr) *why = "bad slot block";
      return false;
    }
    if (block != nullptr) request->SetBlock(i, block);
    request->SetKind(i, kSlotKindNone);  // an input slot is not sent back
  }
  for (int i : kTextWords) {
    if (!present[i]) continue;
    std::string s;
    if (!in.String(&s) || !request->SetText(i, s.data(), s.size())) {
      if (why != nullptr) *why = "bad text slot";
      return false;
    }
  }
  return true;
}

void WriteReplyWire(ArchiveWriter& out, int result, const ServiceRequest& request) {
  out.Int(result);
  // A result below 1 sends only the result, and ReadReplyWire stops at the same point.
  if (result < 1) return;
  for (int i = kWordResult0; i < kWordResult0 + 4; ++i) out.UInt(request.Word(i));
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) {
    int32_t k = request.Kind(i);
    if (k == kSlotKindNone) continue;
    if (request.HasData(i)) {
      out.Int(1);
      WriteBlockWire(out, k, request.Block(i));
    } else {
      out.Int(0);
    }
  }
}

bool ReadReplyWire(ArchiveReader& in, ServiceRequest* request, int* result) {
  int32_t r = 0;
  if (!in.Int(&r)) return false;
  *result = r;
  if (r < 1) return true;
  for (int i = kWordResult0; i < kWordResult0 + 4; ++i) {
    uint32_t v = 0;
    if (!in.UInt(&v)) return false;
    request->SetWord(i, v);
  }
  for (int i = kWordSlot17; i <= kWordSlot19; ++i) {
    int32_t k = request->Kind(i);
    if (k == kSlotKindNone || request->HasData(i)) continue;  // not an output slot
    int32_t flag = 0;
    if (!in.Int(&flag)) return false;
    // Flag 0 means the service left the output slot empty, so no block follows.
    if (flag == 0) continue;
    void* block = nullptr;
    if (!ReadBlockWire(in, k, &block)) return false;
    request->SetBlock(i, block);
  }
  return true;
}

}  // namespace nb::netmod
