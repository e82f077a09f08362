// libFuzzer target for the detectors' input layer: any bytes decoded with any
// flags and walked as parameters, cookies, JSON, a multipart body and a header
// block. Decoding never grows a text, every input handed on lies inside the
// request or the walk's own buffers, a walk ends with one of its results, and
// each input goes through the detector table as the filter sends it; a
// detector flags only inputs that hold one of its trigger bytes; a text the
// plain pass lets through hands on only raw inputs without trigger bytes.
//
// First byte: decoding flags (low four bits), whether the sink stops at
// its first input (bit 4) and the sensitivity (the top three bits). A multipart boundary is the text up to the first
// line end. Built by the fuzz preset; scripts/fuzz-smoke runs it.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "filter/detect/detectors.h"
#include "filter/detect/input.h"
#include "fuzz/fuzz_support.h"

namespace {

using nb::fuzz::Check;

bool Inside(std::string_view part, const char* base, size_t size) {
  return part.empty() || (part.data() >= base && part.data() + part.size() <= base + size);
}

struct Sink final : nb::detect::InputSink {
  std::string_view request;
  const nb::detect::WalkScratch* s = nullptr;
  bool stop_first = false;
  int level = 2;  // the family's sensitivity the detectors read at
  size_t count = 0;

  bool Within(std::string_view part) const {
    return Inside(part, request.data(), request.size()) || Inside(part, s->value.data(), s->value.size()) ||
           Inside(part, s->name, sizeof s->name) || Inside(part, s->path, sizeof s->path);
  }
  bool Take(const nb::detect::Input& in) override {
    Check(Within(in.name) && Within(in.value));
    Check(in.name.size() < nb::detect::kInputNameSize);
    // The filter's one pass picks the rows and readings their bytes do.
    const nb::detect::InputScan scan = nb::detect::ScanInput(in.value, level);
    Check(scan.readings == nb::detect::ReadingsOf(in.value));
    uint32_t row = 0;
    for (const nb::detect::DetectorRow& r : nb::detect::Detectors()) {
      Check(((scan.rows >> row++) & 1) == nb::detect::BytesIn(in.value).Meets(r.Triggers(level)));
      const nb::detect::DetectHit h = r.run(in.value, level);
      Check(static_cast<size_t>(h.offset) + h.length <= in.value.size());
      Check(!h.detected || !h.rule.empty());
      // A detector never flags an input without one of its trigger bytes
      // (the filter does not hand it such inputs).
      Check(!h.detected || nb::detect::BytesIn(in.value).Meets(r.Triggers(level)));
    }
    ++count;
    return !stop_first;
  }
};

// Where a plain pass lets a text through, every input a walk hands on is
// its raw bytes (nothing decoded) without a trigger byte.
struct PlainSink final : nb::detect::InputSink {
  std::string_view request;
  nb::detect::ByteSet triggers;
  bool Take(const nb::detect::Input& in) override {
    Check(Inside(in.value, request.data(), request.size()));
    Check(!nb::detect::BytesIn(in.value).Meets(triggers));
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & 0x0F;
  const bool stop_first = (data[0] & 0x10) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<char> buf(in.size());
  const std::string_view d = nb::detect::DecodeValue(in, flags, buf);
  Check(d.size() <= in.size());
  Check(Inside(d, in.data(), in.size()) || Inside(d, buf.data(), buf.size()));
  const std::string_view r = nb::detect::DecodeCharacterReferences(in, buf);
  Check(r.size() <= in.size());
  // Every further reading stays within the text's length and the buffer.
  const uint32_t readings = nb::detect::ReadingsOf(in);
  for (uint32_t bit = 1; bit <= nb::detect::kReadAll; bit <<= 1) {
    std::string_view read;
    if (nb::detect::ReadAs(bit, in, buf, &read)) {
      Check((readings & bit) != 0);
      Check(read.size() <= in.size());
      Check(Inside(read, in.data(), in.size()) || Inside(read, buf.data(), buf.size()));
    }
  }
  // A short buffer decodes the first part only, never past the buffer.
  char small[7];
  Check(nb::detect::DecodeValue(in, flags, small).size() <= std::max<size_t>(sizeof small, in.size()));

  nb::detect::WalkScratch s{};
  s.value = buf;
  Sink sink;
  sink.request = in;
  sink.s = &s;
  sink.stop_first = stop_first;
  sink.level = 1 + (data[0] >> 5) % 3;
  using nb::detect::kWalkDone;
  using nb::detect::kWalkMalformed;
  using nb::detect::kWalkStopped;
  auto valid = [](int w) { return w == kWalkDone || w == kWalkStopped || w == kWalkMalformed; };
  Check(valid(nb::detect::WalkParameters(in, flags, &s, &sink)));
  Check(valid(nb::detect::WalkCookies(in, flags, &s, &sink)));
  Check(valid(nb::detect::WalkJson(in, flags, &s, &sink)));
  const size_t nl = in.find('\n');
  const std::string_view boundary = in.substr(0, nl == std::string_view::npos ? 0 : nl);
  Check(valid(nb::detect::WalkMultipart(in, boundary, flags, (flags & 1) != 0, &s, &sink)));
  Check(valid(nb::detect::WalkHeaders(in, nullptr, flags, &s, &sink)));
  Check(valid(nb::detect::WalkXml(in, flags, &s, &sink)));
  int32_t all_on[nb::detect::kDetectorSlots];
  for (int32_t& v : all_on) v = 1;
  PlainSink plain;
  plain.request = in;
  plain.triggers = nb::detect::ActiveTriggers(all_on, 2);
  nb::detect::PlainTable query;
  nb::detect::PlainTable cookie;
  nb::detect::MakePlainTable(plain.triggers, flags, &query);
  nb::detect::MakePlainTable(plain.triggers, flags & ~static_cast<uint32_t>(nb::detect::kDecodePlus), &cookie);
  if (nb::detect::PlainParameters(in, query)) nb::detect::WalkParameters(in, flags, &s, &plain);
  if (nb::detect::PlainCookies(in, cookie)) nb::detect::WalkCookies(in, flags, &s, &plain);

  std::string_view b;
  nb::detect::BodyTypeOf(in, &b);
  Check(Inside(b, in.data(), in.size()));
  return 0;
}
