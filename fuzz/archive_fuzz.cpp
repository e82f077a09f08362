// libFuzzer target: the archive decoder of the management messages. The input
// is read as a sequence of fields, each announced by one byte of the input
// itself (int, unsigned, double, string or a raw block of up to 31 bytes),
// until a read fails or the input ends.
//
// Checked on every input: a failed read leaves the reader failed and reading
// nothing more; what was read, written again field by field (a string in the
// form it came in), reads back to the same values; a wide string's text
// survives the trip through UTF-16 unchanged once it is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netmodule/archive.h"

#include "fuzz/fuzz_support.h"

namespace {

using nb::fuzz::Check;

enum class Op : uint8_t { kInt, kUInt, kDouble, kString, kRaw };

struct Field {
  Op op = Op::kInt;
  bool wide = false;
  uint64_t number = 0;  // int, unsigned or the double's bits
  std::string bytes;    // string (UTF-8 for a wide one) or raw block
};

// Strict UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n;
  }
  return true;
}

std::vector<Field> ReadAll(std::span<const uint8_t> input) {
  nb::netmod::ArchiveReader in(input);
  std::vector<Field> fields;
  while (in.remaining() > 0) {
    const uint8_t* sel = nullptr;
    if (!in.Raw(1, &sel)) break;
    Field f;
    f.op = static_cast<Op>(sel[0] % 5);
    const size_t at = input.size() - in.remaining();
    bool ok = false;
    switch (f.op) {
      case Op::kInt: {
        int32_t v = 0;
        ok = in.Int(&v);
        f.number = static_cast<uint32_t>(v);
        break;
      }
      case Op::kUInt: {
        uint32_t v = 0;
        ok = in.UInt(&v);
        f.number = v;
        break;
      }
      case Op::kDouble: {
        double v = 0;
        ok = in.Double(&v);
        std::memcpy(&f.number, &v, sizeof v);
        break;
      }
      case Op::kString:
        f.wide = input.size() - at >= 3 && input[at] == 0xFF && input[at + 1] == 0xFE &&
                 input[at + 2] == 0xFF;
        ok = in.String(&f.bytes);
        if (ok && f.wide) Check(ValidUtf8(f.bytes));
        break;
      case Op::kRaw: {
        const uint8_t* p = nullptr;
        const size_t len = sel[0] >> 3;
        ok = in.Raw(len, &p);
        if (ok) f.bytes.assign(reinterpret_cast<const char*>(p), len);
        break;
      }
    }
    if (!ok) {
      // A failed reader stays failed and moves no further.
      Check(!in.ok());
      const size_t left = in.remaining();
      int32_t v = 0;
      std::string s;
      const uint8_t* p = nullptr;
      Check(!in.Int(&v) && !in.String(&s) && !in.Raw(0, &p) && in.remaining() == left);
      break;
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Field> fields = ReadAll({data, size});

  nb::netmod::ArchiveWriter out;
  for (const Field& f : fields) {
    switch (f.op) {
      case Op::kInt:
        out.Int(static_cast<int32_t>(f.number));
        break;
      case Op::kUInt:
        out.UInt(static_cast<uint32_t>(f.number));
        break;
      case Op::kDouble: {
        double v = 0;
        std::memcpy(&v, &f.number, sizeof v);
        out.Double(v);
        break;
      }
      case Op::kString:
        if (f.wide) {
          out.WideFromUtf8(f.bytes);
        } else {
          out.String(f.bytes);
        }
        break;
      case Op::kRaw:
        out.Raw(f.bytes.data(), f.bytes.size());
        break;
    }
  }
  nb::netmod::ArchiveReader in(std::span<const uint8_t>(out.bytes()));
  for (const Field& f : fields) {
    switch (f.op) {
      case Op::kInt: {
        int32_t v = 0;
        Check(in.Int(&v) && static_cast<uint32_t>(v) == f.number);
        break;
      }
      case Op::kUInt: {
        uint32_t v = 0;
        Check(in.UInt(&v) && v == f.number);
        break;
      }
      case Op::kDouble: {
        double v = 0;
        Check(in.Double(&v));
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        Check(bits == f.number);
        break;
      }
      case Op::kString: {
        std::string s;
        Check(in.String(&s) && s == f.bytes);
        break;
      }
      case Op::kRaw: {
        const uint8_t* p = nullptr;
        Check(in.Raw(f.bytes.size(), &p) && std::memcmp(p, f.bytes.data(), f.bytes.size()) == 0);
        break;
      }
    }
  }
  Check(in.ok() && in.remaining() == 0);
  return 0;
}
