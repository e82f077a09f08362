// The archive encoding of management messages: 4-byte little-endian
// integers, 8-byte little-endian doubles, length-prefixed strings (8-bit or
// UTF-16LE) and raw byte blocks, byte-compatible with the storing conventions
// the management client and the network module share.
//
// String length prefix (counted in characters):
//   len < 255            1 byte len
//   len < 0xFFFE         0xFF, 2-byte len
//   otherwise            0xFF, 0xFFFF, 4-byte len
// A wide string is preceded by 0xFF 0xFFFE and then carries the same prefix
// and UTF-16LE characters. Readers accept both forms; wide text is converted
// to UTF-8 (this platform's 8-bit code page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb::netmod {

// Longest string a reader accepts, in characters (the body bound limits it too).
inline constexpr uint32_t kArchiveMaxStringChars = 64u * 1024 * 1024;

// Growable storing archive. Appends never fail short of memory exhaustion
// (std::vector); the bytes are the message body.
class ArchiveWriter {
 public:
  ArchiveWriter() { bytes_.reserve(1024); }
  // A client writer: String() then writes wide strings (the client's form).
  explicit ArchiveWriter(bool wide_strings) : wide_(wide_strings) { bytes_.reserve(1024); }
  void Int(int32_t v);
  void UInt(uint32_t v);
  void Double(double v);
  // An 8-bit string (bytes as given), or a wide one converted from UTF-8 when
  // the writer was made for wide strings.
  void String(std::string_view s);
  // A wide string given as UTF-16 code units.
  void WideString(std::u16string_view s);
  // A wide string converted from UTF-8 (invalid bytes become U+FFFD).
  void WideFromUtf8(std::string_view s);
  void Raw(const void* data, size_t len);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void Length(uint32_t len);
  std::vector<uint8_t> bytes_;
  bool wide_ = false;
};

// Loading archive over a message body it does not own. Every read checks the
// bytes left; a failed read returns false and leaves the reader failed (every
// later read fails too), so a handler can read several fields and test once.
class ArchiveReader {
 public:
  explicit ArchiveReader(std::span<const uint8_t> body) : body_(body) {}
  bool Int(int32_t* v);
  bool UInt(uint32_t* v);
  bool Double(double* v);
  // Reads an 8-bit or wide string; wide text comes back as UTF-8.
  bool String(std::string* s);
  // Points `*data` at the next `len` bytes of the body.
  bool Raw(size_t len, const uint8_t** data);
  bool ok() const { return ok_; }
  size_t remaining() const { return body_.size() - pos_; }

 private:
  bool Take(size_t n, const uint8_t** p);
  bool Fail() { ok_ = false; return false; }
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace nb::netmod
