// The request record of the management protocol as it lives in memory in the
// network module and the management service, its slot kinds and the request
// codes the module itself sends. Types and inline accessors only; the standard
// library and nothing else.
//
// Layout in memory: 20 words, each stored in a 64-bit cell so that text and
// buffer slots can hold pointers on a 64-bit build. By role:
//
//   word 0                     request code (uint32_t)
//   words 1,3,4,5,6,9,10       text slots: char* to a NUL-terminated 8-bit text, or null
//   words 2,7,8,11,12          integer parameters (uint32_t)
//   words 13,14,15,16          integer results, some also parameters (uint32_t)
//   words 17,18,19             buffer slots: void* to a block, or null
//
// plus one kind per buffer slot (kind[0] for word 17 ... kind[2] for word 19):
//
//   kSlotKindNone  (0)   no block
//   kSlotKindText  (-1)  one NUL-terminated text
//   kSlotKindList  (-2)  NUL-terminated entries ended by an empty entry ("a\0b\0\0")
//   kSlotKindTable (-3)  12-byte header whose first uint32_t is the entry count n,
//                        then n entries of 1428 bytes
//   > 0                  that many raw bytes
//
// OWNERSHIP. A ServiceRequest owns every non-null text and buffer slot it
// holds. Each such block is allocated with std::malloc (or std::calloc /
// std::strdup) and released with std::free — never new[]/delete[]. The record's
// destructor (and ReleaseSlots) frees them all. So:
//  - the network module builds the record from the wire, calls the service
//    callback, writes the reply and then destroys the record;
//  - the service callback never frees a slot it was given; to put an output
//    into a slot it calls SetText / SetBlock, which free the slot's previous
//    block, or it leaves the slot alone. It must not store a pointer it keeps
//    using after the callback returns.
// The record cannot be copied (a copy would free twice); it can be moved.
//
// Slot kinds on a request the service receives: a buffer slot that arrived
// with data is an input and its kind has been cleared to 0 by the module (the
// block stays readable in the slot); a slot with a null pointer and a non-zero
// kind is an output slot the service may fill with a block of that kind. The
// module sends back only the slots whose kind is non-zero, so the service
// must not change a kind; a block put into a slot of kind 0 is freed unsent.
//
// On the wire the record is 80 bytes: 20 little-endian uint32_t, each pointer
// slot sent as 0 or 1 ("data follows"), followed by the three kinds and the
// slot contents; see docs/management-protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace nb::netmod {

inline constexpr int kRequestWords = 20;
inline constexpr size_t kRequestWireBytes = 80;  // 20 x uint32_t on the wire
inline constexpr int kBufferSlotCount = 3;
inline constexpr int kFirstBufferWord = 17;

// Word numbers by use.
inline constexpr int kWordCode = 0;
inline constexpr int kWordAccount = 1;        // text: account logged in on the connection
inline constexpr int kWordDirection = 2;      // int: 1 = set, 0 = get
inline constexpr int kWordScope = 3;          // text: policy or account name (<= 520 chars)
inline constexpr int kWordItem = 4;           // text: item (header) name
inline constexpr int kWordAddress = 5;        // text: client's dotted IPv4 address
inline constexpr int kWordDigestText = 6;     // text: text to digest (2006)
inline constexpr int kWordAccountKind = 7;    // int: non-zero = administrator
inline constexpr int kWordLoginKind = 8;      // int: 1 = administrator at login
inline constexpr int kWordSourcePolicy = 9;   // text: source policy of 7500
inline constexpr int kWordCommandLine = 10;   // text: command line (7601, 7604)
inline constexpr int kWordResult0 = 13;       // ints 13..16
inline constexpr int kWordSlot17 = 17;        // buffers 17..19
inline constexpr int kWordSlot18 = 18;
inline constexpr int kWordSlot19 = 19;

inline constexpr int kDirectionGet = 0;
inline constexpr int kDirectionSet = 1;

// Buffer-slot kinds.
inline constexpr int32_t kSlotKindNone = 0;
inline constexpr int32_t kSlotKindText = -1;
inline constexpr int32_t kSlotKindList = -2;
inline constexpr int32_t kSlotKindTable = -3;
inline constexpr size_t kTableHeaderBytes = 12;
inline constexpr size_t kTableEntryBytes = 1428;
// Largest entry count a table may carry (the site table has room for 512).
inline constexpr uint32_t kTableMaxEntries = 4096;

// Longest scope text (word 3) a request may carry, in characters.
inline constexpr size_t kMaxScopeChars = 520;

// Request codes the network module itself sends to the service callback.
inline constexpr uint32_t kCodeLoginCheck = 2002;   // result 1..6

// Login refusal reasons the module sends itself, besides the login check's
// 0-6 (the client shows the text of each).
// Refusal reasons the network module itself sends (the others come from the
// service's login check): netmodule/client_texts.h names and words them all.
inline constexpr int32_t kLoginEncryptionFailure = 7;    // no challenge, or no digest of it
inline constexpr int32_t kLoginPasswordUnavailable = 9;  // the stored password digest cannot be read
inline constexpr uint32_t kCodeLoginSucceeded = 2003;
inline constexpr uint32_t kCodeLoginFailed = 2004;  // sent by the module on a wrong answer
inline constexpr uint32_t kCodeLogout = 2005;
inline constexpr uint32_t kCodeDigest = 2006;       // slot 17: digest of word 6
inline constexpr uint32_t kCodeBindAddress = 2007;  // slot 17: BindIP, word 13: Port
inline constexpr uint32_t kCodePassword = 2008;     // slot 17: PSW of account word 3
inline constexpr uint32_t kCodePolicyLogDir = 2010;  // slot 17: log folder of policy word 3
inline constexpr uint32_t kCodeRights = 2013;        // slot 17: Rights of account word 3

// True for the word numbers of the three roles.
constexpr bool IsTextWord(int i) {
  return i == 1 || i == 3 || i == 4 || i == 5 || i == 6 || i == 9 || i == 10;
}
constexpr bool IsBufferWord(int i) { return i >= 17 && i <= 19; }
constexpr bool IsPointerWord(int i) { return IsTextWord(i) || IsBufferWord(i); }
constexpr bool IsIntegerWord(int i) { return i >= 0 && i < kRequestWords && !IsPointerWord(i); }

struct ServiceRequest {
  // Each cell holds a uint32_t (integer words) or a pointer (text and buffer
  // slots) converted through uintptr_t. Use the accessors.
  uint64_t cell[kRequestWords] = {};
  int32_t kind[kBufferSlotCount] = {};  // kinds of words 17, 18, 19

  ServiceRequest() = default;
  explicit ServiceRequest(uint32_t code) { SetWord(kWordCode, code); }
  ~ServiceRequest() { ReleaseSlots(); }
  ServiceRequest(const ServiceRequest&) = delete;
  ServiceRequest& operator=(const ServiceRequest&) = delete;
  ServiceRequest(ServiceRequest&& other) noexcept { TakeFrom(other); }
  ServiceRequest& operator=(ServiceRequest&& other) noexcept {
    if (this != &other) {
      ReleaseSlots();
      TakeFrom(other);
    }
    return *this;
  }

  // Integer word i (0, 2, 7, 8, 11..16); 0 for any other i.
  uint32_t Word(int i) const {
    return IsIntegerWord(i) ? static_cast<uint32_t>(cell[i]) : 0u;
  }
  // Sets integer word i; ignored for any other i.
  void SetWord(int i, uint32_t value) {
    if (IsIntegerWord(i)) cell[i] = value;
  }
  uint32_t Code() const { return Word(kWordCode); }

  // Text slot i (1, 3, 4, 5, 6, 9, 10), or null (also for any other i). The
  // text stays owned by the record.
  const char* Text(int i) const {
    return IsTextWord(i) ? reinterpret_cast<const char*>(static_cast<uintptr_t>(cell[i])) : nullptr;
  }
  // The text of slot i or "" when the slot is empty.
  const char* TextOrEmpty(int i) const {
    const char* t = Text(i);
    return t != nullptr ? t : "";
  }
  // Copies `text` (null clears the slot) into text slot i, freeing the old
  // text. Returns false when i is not a text slot or memory ran out.
  bool SetText(int i, const char* text) {
    if (text == nullptr) return SetOwnedPointer(i, nullptr, true);
    return SetText(i, text, std::strlen(text));
  }
  // The same with a counted text (a NUL is appended).
  bool SetText(int i, const char* text, size_t len) {
    if (!IsTextWord(i)) return false;
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) return false;
    if (len > 0) std::memcpy(copy, text, len);
    copy[len] = '\0';
    return SetOwnedPointer(i, copy, true);
  }

  // Block of buffer slot i (17, 18, 19), or null (also for any other i).
  void* Block(int i) const {
    return IsBufferWord(i) ? reinterpret_cast<void*>(static_cast<uintptr_t>(cell[i])) : nullptr;
  }
  // The block of slot i read as a text (kinds -1 and, for the first entry, -2).
  const char* BlockText(int i) const { return static_cast<const char*>(Block(i)); }
  // Puts a block allocated with std::malloc into buffer slot i; the record
  // takes ownership and frees the slot's old block. Returns false (and frees
  // `block`) when i is not a buffer slot.
  bool SetBlock(int i, void* block) { return SetOwnedPointer(i, block, false); }
  // Copies a text into buffer slot i as a kind -1 block.
  bool SetBlockText(int i, const char* text) {
    size_t len = text != nullptr ? std::strlen(text) : 0;
    return SetBlockBytes(i, text, len, 1);
  }
  // Copies `len` bytes into buffer slot i followed by `zeros` zero bytes
  // (1 for a text, 2 for a list given without its final empty entry).
  bool SetBlockBytes(int i, const void* data, size_t len, size_t zeros) {
    if (!IsBufferWord(i)) return false;
    char* copy = static_cast<char*>(std::malloc(len + zeros + 1));
    if (copy == nullptr) return false;
    if (len > 0) std::memcpy(copy, data, len);
    std::memset(copy + len, 0, zeros + 1);
    return SetOwnedPointer(i, copy, false);
  }
  // Removes the block from slot i without freeing it; the caller owns it.
  void* TakeBlock(int i) {
    void* b = Block(i);
    if (b != nullptr) cell[i] = 0;
    return b;
  }

  // Kind of buffer slot i (17, 18, 19); 0 for any other i.
  int32_t Kind(int i) const { return IsBufferWord(i) ? kind[i - kFirstBufferWord] : 0; }
  void SetKind(int i, int32_t k) {
    if (IsBufferWord(i)) kind[i - kFirstBufferWord] = k;
  }

  // True when pointer word i holds a text or block.
  bool HasData(int i) const { return IsPointerWord(i) && cell[i] != 0; }

  // Frees every text and block and clears the slots (kinds are kept).
  void ReleaseSlots() {
    for (int i = 0; i < kRequestWords; ++i) {
      if (IsPointerWord(i) && cell[i] != 0) {
        std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(cell[i])));
        cell[i] = 0;
      }
    }
  }

 private:
  bool SetOwnedPointer(int i, void* p, bool text) {
    if (text ? !IsTextWord(i) : !IsBufferWord(i)) {
      std::free(p);
      return false;
    }
    if (cell[i] != 0) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(cell[i])));
    cell[i] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return true;
  }
  void TakeFrom(ServiceRequest& other) {
    std::memcpy(cell, other.cell, sizeof(cell));
    std::memcpy(kind, other.kind, sizeof(kind));
    std::memset(other.cell, 0, sizeof(other.cell));
  }
};

}  // namespace nb::netmod
