// AttackDetection: every input of a request, decoded as the application will
// see it, judged by the attack detectors (filter/detect/). The header phase
// reads the path, the query, the cookies and the headers; the wildcard
// extension, the only place that sees the body, reads the body by its type.
// A hit is logged with the detector, the input, the fragment and the
// exclusion that would let it through, so the log line alone is enough to
// write one.
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/block.h"
#include "filter/check_util.h"
#include "filter/checks.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/detectors.h"
#include "filter/detect/rfi.h"
#include "filter/detect/input.h"
#include "filter/detect/protocol.h"
#include "filter/detect/scanner.h"
#include "filter/detect/session.h"

namespace nb::filter {

using detect::DetectHit;
using detect::DetectorRow;
using detect::Input;
using detect::InputKind;
using policy::AttackDetectionPolicy;
using policy::AttackExclusion;
using policy::kAttackDetectorNames;
using policy::kAttackDetectorSlots;
using policy::kAttackExclusionMax;

namespace {

// The largest text read whole: a body the host hands over (48 KB) and a URL
// or header block well within this.
constexpr size_t kBufferSize = 64 * 1024;
constexpr uint32_t kFragmentShown = 80;  // bytes of the matched fragment in the log
constexpr uint32_t kNameShown = 64;

// Per-thread decoding buffers, made once per thread (never per request).
struct Buffers {
  std::unique_ptr<char[]> value{new char[kBufferSize]};
  std::unique_ptr<char[]> refs{new char[kBufferSize]};
  std::unique_ptr<char[]> raw{new char[kBufferSize]};
};

uint32_t DecodeFlags(int32_t sensitivity) {
  uint32_t f = detect::kDecodePercent | detect::kDecodePlus | detect::kDecodeFold;
  if (sensitivity >= 2) f |= detect::kDecodeRepeat;
  return f;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return EqualsNoCase(a, b); }

// Whether exclusion text `pattern` names `name` (a trailing '*' = prefix;
// `fold` ignores ASCII case, as header names are compared).
bool NameMatches(std::string_view pattern, std::string_view name, bool fold) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    if (name.size() < pattern.size()) return false;
    name = name.substr(0, pattern.size());
  }
  return fold ? EqualNoCase(pattern, name) : pattern == name;
}

// Whether exclusion input `text` names `in`, as the block log names it.
bool InputMatches(std::string_view text, const Input& in) {
  switch (in.kind) {
    case InputKind::kPath:
      return text == "path";
    case InputKind::kBody:
      return text == "body";
    case InputKind::kCookie:
    case InputKind::kCookieName:
      return text.starts_with("cookie:") && NameMatches(text.substr(7), in.name, false);
    case InputKind::kHeader:
      return text.starts_with("header:") && NameMatches(text.substr(7), in.name, true);
    default:
      return NameMatches(text, in.name, false);
  }
}

// Per thread, the texts found clean (no detector flagged them, excluded or
// not) under one policy copy: a direct-mapped table of keyed 64-bit hashes of
// a tag, a name and a value. The key is random per thread and never leaves
// it, so a client cannot make an attack collide with a value it cannot see;
// a new policy copy empties the table. What is remembered comes again with
// most requests of a client's session: its header lines and its cookies, as
// sent, and the paths it asks for.
class CleanMemo {
 public:
  static constexpr uint32_t kSlots = 256;
  // Tags of what is remembered as sent (before decoding): the decoding and
  // the checks a text goes through are fixed by the policy copy, so the same
  // text is judged the same way.
  static constexpr uint8_t kHeaderLine = 0x80;    // "Name: value": wire form and, if picked, its value
  static constexpr uint8_t kCookieHeader = 0x81;  // the Cookie line: wire form and its cookies
  static constexpr uint8_t kRawPath = 0x82;       // the path as sent, with its segments
  static constexpr uint8_t kHeaderBlock = 0x83;   // every header line together, the Cookie line too
  static constexpr uint8_t kRawQuery = 0x84;      // the query as sent: its wire form and its parameters

  // Empties the table unless it belongs to `sec` in copy `generation`;
  // false when it did.
  bool Use(const AttackDetectionPolicy* sec, uint32_t generation) {
    if (seed_ == 0) {
      if (::getrandom(&seed_, sizeof seed_, 0) != sizeof seed_ || seed_ == 0) {
        seed_ = reinterpret_cast<uintptr_t>(this) ^ 0x9E3779B97F4A7C15ull;
      }
    }
    if (sec == sec_ && generation == generation_) return true;
    sec_ = sec;
    generation_ = generation;
    std::memset(slots_, 0, sizeof slots_);
    return false;
  }
  uint64_t Key(uint8_t tag, std::string_view name, std::string_view value) const {
    uint64_t h = seed_ ^ (static_cast<uint64_t>(tag) << 56) ^ (value.size() << 16) ^ name.size();
    if (!name.empty()) h = Mix(h, name);
    h = Mix(h, value);
    return h | 1;  // 0 marks a free slot
  }
  uint64_t Key(const Input& in) const { return Key(static_cast<uint8_t>(in.kind), in.name, in.value); }
  // Two slots a key may live in: a request's dozen or so values rarely
  // push each other out.
  bool Has(uint64_t key) const { return slots_[key % kSlots] == key || slots_[(key >> 32) % kSlots] == key; }
  void Add(uint64_t key) {
    uint64_t& a = slots_[key % kSlots];
    uint64_t& b = slots_[(key >> 32) % kSlots];
    (a == 0 || b != 0 ? a : b) = key;
  }

 private:
  static uint64_t Mix(uint64_t h, std::string_view text) {
    const size_t n = text.size();
    const char* p = text.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) h = Round(h ^ Load8(p + i));
    // The tail: the text's last eight bytes (overlapping what came before;
    // the length is in the key) or, for a shorter text, its bytes one by one.
    uint64_t tail = 0;
    if (i < n) {
      if (n >= 8) {
        tail = Load8(p + n - 8);
      } else {
        for (size_t k = 0; k < n; ++k) tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
      }
    }
    return Round(h ^ tail ^ 0xFF);
  }
  static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t Round(uint64_t x) {
    x *= 0x9FB21C651E98DF25ull;
    x ^= x >> 29;
    x *= 0xD6E8FEB86659FD93ull;
    return x ^ (x >> 32);
  }

  uint64_t seed_ = 0;
  const AttackDetectionPolicy* sec_ = nullptr;
  uint32_t generation_ = 0;
  uint64_t slots_[kSlots] = {};
};

// What a thread keeps from request to request, on the heap: the module is
// loaded into a host whose static thread-local space is small.
struct ThreadState {
  Buffers buffers;
  CleanMemo memo;
  // The plain-pass tables of the policy copy the memo belongs to.
  detect::PlainTable query_table;
  detect::PlainTable cookie_table;

  // Made ready for a request under `sec` of copy `generation`: the tables
  // are made again only when the copy changed.
  void Use(const AttackDetectionPolicy* sec, uint32_t generation, int32_t sensitivity, uint32_t flags) {
    if (memo.Use(sec, generation)) return;
    const detect::ByteSet t = detect::ActiveTriggers(sec->detectors, sensitivity);
    detect::MakePlainTable(t, flags, &query_table);
    detect::MakePlainTable(t, flags & ~static_cast<uint32_t>(detect::kDecodePlus), &cookie_table);
  }
};

ThreadState& State() {
  thread_local std::unique_ptr<ThreadState> state;
  if (!state) state = std::make_unique<ThreadState>();
  return *state;
}

// The row of detector `id`, or null for a slot without one. The table is
// fixed: each slot's row is looked up once.
const DetectorRow* RowOf(detect::DetectorId id) {
  static const auto rows = [] {
    std::array<const DetectorRow*, detect::kDetectorSlots> r{};
    for (const DetectorRow& row : detect::Detectors()) r[row.id] = &row;
    return r;
  }();
  return rows[id];
}

// The row of detector `id` when `sec` switches it on.
const DetectorRow* SwitchedRow(const AttackDetectionPolicy* sec, detect::DetectorId id) {
  return sec->detectors[id] == 1 ? RowOf(id) : nullptr;
}

// The judging of one request's inputs: the first hit of a switched-on
// detector that no exclusion covers stops the walk.
struct Judge final : detect::InputSink {
  const AttackDetectionPolicy* sec = nullptr;
  int32_t sensitivity = 2;
  const char* path = nullptr;  // the served path, for exclusions by URL
  std::string_view host;       // the request's Host, for URLs to other hosts
  std::span<char> refs;
  CleanMemo* memo = nullptr;
  // Rows read once a request rather than by value, when switched on; and
  // what the session check needs of the headers (values as sent).
  const DetectorRow* scanner = nullptr;
  const DetectorRow* session = nullptr;
  std::string_view referer;

  const DetectorRow* row = nullptr;
  DetectHit hit;
  InputKind kind = InputKind::kPath;
  std::string_view name;
  std::string_view judged;  // the text the hit's offsets refer to
  char name_copy[detect::kInputNameSize];  // written with a hit

  // Set for a request under the family's record `ctx->attack`.
  void Start(const RequestContext* ctx, ThreadState& ts) {
    sec = ctx->attack;
    sensitivity = std::clamp<int32_t>(ctx->attack->sensitivity, 1, 3);
    path = ctx->url;
    // The length the host reports counts the terminating zero; "Unknown"
    // stands for a request without a Host.
    host = ctx->host != nullptr ? std::string_view(ctx->host, strnlen(ctx->host, ctx->host_length)) : std::string_view{};
    if (host == "Unknown") host = {};
    refs = std::span<char>(ts.buffers.refs.get(), kBufferSize);
    memo = &ts.memo;
    ts.Use(ctx->attack, ctx->policy_generation, sensitivity, DecodeFlags(sensitivity));
    scanner = SwitchedRow(sec, detect::kDetectScanner);
    session = SwitchedRow(sec, detect::kDetectSession);
  }

  bool Excluded(uint32_t slot, const Input& in) const {
    const uint32_t count = std::min(LoadCount(sec->exclusion_count), kAttackExclusionMax);
    for (uint32_t i = 0; i < count; ++i) {
      const AttackExclusion& e = sec->exclusions[i];
      if ((e.detectors & (1u << slot)) == 0) continue;
      const char* input = FixedText(e.input);
      const char* prefix = FixedText(e.url_prefix);
      if (input == nullptr || prefix == nullptr) continue;
      if (prefix[0] != '\0' && (path == nullptr || FoldedPrefix(prefix, path) != 1)) continue;
      if (InputMatches(input, in)) return true;
    }
    return false;
  }

  bool in_multipart = false;  // the inputs come from a multipart body's parts
  bool fired = false;      // a detector flagged the input (excluded or not)
  bool any_fired = false;  // one flagged any input since the caller cleared it
  uint32_t hits = 0;       // inputs flagged in this request, excluded or not

  // Hit `h` of row `r` on input `in` (offsets into `text`): true when it
  // blocks, false when an exclusion covers it.
  bool Flagged(const DetectorRow& r, const Input& in, std::string_view text, const DetectHit& h) {
    fired = true;
    any_fired = true;
    ++hits;
    if (Excluded(r.id, in)) return false;
    row = &r;
    hit = h;
    kind = in.kind;
    // The name may live in a buffer the walk reuses: keep a copy.
    const size_t n = std::min(in.name.size(), sizeof name_copy);
    std::memcpy(name_copy, in.name.data(), n);
    name = std::string_view(name_copy, n);
    judged = text;
    return true;
  }

  // The name of an uploaded file is judged by what the server will do with
  // the stored file: a PHP script's name is flagged by the PHP row.
  bool ScriptUploadBlocked(const Input& in);
  // A URL is judged with the name of the parameter that carries it (one
  // the application includes) and the request's Host.
  // `rows` as for Run: the value's trigger bytes decide for the row.
  bool IncludeUrlBlocked(const Input& in, uint32_t rows);

  // The protocol row's readings that depend on where the input came from.
  bool KindBlocked(const Input& in);

  // `rows`: the rows whose trigger bytes `text` holds (ScanInput), in table order.
  bool Run(const Input& in, std::string_view text, uint32_t rows) {
    const std::span<const DetectorRow> table = detect::Detectors();
    // An upload's content and a body read whole may be binary: control bytes
    // there are no anomaly.
    const bool binary = in.kind == InputKind::kFileContent || in.kind == InputKind::kBody;
    // The browser writes the address of the page a link was on into the
    // Referer and Origin: a URL there is what the header is, and one to an
    // intranet host by its address is no file the application includes.
    const bool page_url =
        in.kind == InputKind::kHeader && (EqualNoCase(in.name, "Referer") || EqualNoCase(in.name, "Origin"));
    for (; rows != 0; rows &= rows - 1) {
      const DetectorRow& r = table[static_cast<size_t>(std::countr_zero(rows))];
      if (sec->detectors[r.id] != 1 || (page_url && r.id == detect::kDetectRfi)) continue;
      DetectHit h;
      if (binary && r.id == detect::kDetectProtocol) {
        const detect::ProtocolResult p = detect::DetectProtocol(text, sensitivity, false);
        h = DetectHit{p.detected, p.rule, p.offset, p.length};
      } else {
        h = r.run(text, sensitivity);
      }
      if (h.detected && Flagged(r, in, text, h)) return true;
    }
    return false;
  }

  bool Judged(const Input& in) {
    fired = false;
    if (KindBlocked(in)) return true;
    if (ScriptUploadBlocked(in)) return true;
    const detect::InputScan scan = detect::ScanInput(in.value, sensitivity);
    if (Run(in, in.value, scan.rows)) return true;
    // After the value's own reading, which names a URL's shape more
    // precisely (an address, a cut suffix) than its parameter's name.
    if (IncludeUrlBlocked(in, scan.rows)) return true;
    // The readings a page or the application may still apply (character
    // references, UTF-7, script escapes, the top bit dropped).
    if (sensitivity >= 2) {
      const uint32_t readings = scan.readings;
      for (uint32_t bit = 1; bit <= readings; bit <<= 1) {
        std::string_view read;
        if ((readings & bit) != 0 && detect::ReadAs(bit, in.value, refs, &read) &&
            Run(in, read, detect::ScanInput(read, sensitivity).rows)) {
          return true;
        }
      }
    }
    return false;
  }

  bool Take(const Input& in) override {
    // A part's own head is read for its grammar only: its quotes and
    // parameters are no input of the application's.
    if (in_multipart && in.kind == InputKind::kHeader) {
      fired = false;
      return !KindBlocked(in);
    }
    // Cookies come again with most requests of a client's session: a value
    // found clean under this policy copy is not judged again on this thread
    // (one cookie of a header that changed). Header lines, whole Cookie
    // headers and paths are remembered as sent, before this.
    const bool repeats = in.kind == InputKind::kCookie || in.kind == InputKind::kCookieName;
    uint64_t key = 0;
    if (repeats) {
      key = memo->Key(in);
      if (memo->Has(key)) return true;
    }
    if (Judged(in)) return false;
    if (repeats && !fired) memo->Add(key);
    return true;
  }
};
// A header that names an uploaded file: X-Filename, X_Filename,
// X-File-Name, X-Upload-Filename (letters and digits compared, case
// ignored, ending in "filename").
bool FileNameHeader(std::string_view name) {
  if (name.size() > 32) return false;
  char folded[32];
  size_t n = 0;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded[n++] = c;
    if (c >= 'A' && c <= 'Z') folded[n++] = static_cast<char>(c + 32);
  }
  return std::string_view(folded, n).ends_with("filename");
}

bool Judge::ScriptUploadBlocked(const Input& in) {
  const bool file = in.kind == InputKind::kFileName || (in.kind == InputKind::kHeader && FileNameHeader(in.name));
  if (!file || sec->detectors[detect::kDetectPhp] != 1) return false;
  const detect::CodeInjectionResult r = detect::DetectScriptUpload(in.value);
  if (!r.detected) return false;
  const DetectorRow* php = RowOf(detect::kDetectPhp);
  return php != nullptr && Flagged(*php, in, in.value, DetectHit{true, r.rule, r.offset, r.length});
}

bool Judge::IncludeUrlBlocked(const Input& in, uint32_t rows) {
  if (in.kind != InputKind::kParameter && in.kind != InputKind::kJsonField) return false;
  const DetectorRow* rfi = SwitchedRow(sec, detect::kDetectRfi);
  if (rfi == nullptr || ((rows >> (rfi - detect::Detectors().data())) & 1) == 0) return false;
  const detect::RfiResult r = detect::DetectRfiParameter(in.name, in.value, host, sensitivity);
  return r.detected && Flagged(*rfi, in, in.value, DetectHit{true, r.rule, r.offset, r.length});
}

bool Judge::KindBlocked(const Input& in) {
  if (sensitivity < 2 || sec->detectors[detect::kDetectProtocol] != 1) return false;
  detect::ProtocolResult r;
  switch (in.kind) {
    case InputKind::kParamName:
    case InputKind::kCookieName:
      r = detect::DetectBreakInName(in.value, false);
      break;
    case InputKind::kCookie:
      r = detect::DetectBreakInName(in.value, true);
      break;
    case InputKind::kHeader:
      // A part's Content-Type always heads a body: its charset counts.
      if (!in_multipart) return false;
      r = EqualNoCase(in.name, "Content-Type") ? detect::DetectContentType(in.value, sensitivity, true)
                                               : detect::DetectProtocolHeader(in.name, in.value, sensitivity);
      break;
    case InputKind::kParameter: {
      // The field browsers fill with the charset they encoded the form in.
      if (in.name != "_charset_") return false;
      const std::string_view cs = in.value;
      if (detect::EvasiveCharset(cs)) {
        r = detect::ProtocolResult{true, "charset-evasion", {}, 0, static_cast<uint32_t>(cs.size())};
      } else if (!detect::KnownCharset(cs)) {
        r = detect::ProtocolResult{true, "charset", {}, 0, static_cast<uint32_t>(cs.size())};
      }
      break;
    }
    default:
      return false;
  }
  if (!r.detected) return false;
  const DetectorRow* row = RowOf(detect::kDetectProtocol);
  return row != nullptr && Flagged(*row, in, in.value, DetectHit{true, r.rule, r.offset, r.length});
}

// `text` into `out` for a log line: printable ASCII as it is, quotes and
// backslashes escaped, every other byte as \xNN; at most `max` input bytes
// ("..." marks a cut).
void PutEscaped(std::string_view text, size_t max, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out->push_back(static_cast<char>(c));
    } else {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
  if (text.size() > max) out->append("...");
}

// The exclusion input that names the flagged input (policy/attack_list.h).
void PutExclusionInput(const Judge& j, std::string* out) {
  switch (j.kind) {
    case InputKind::kPath: out->append("path"); return;
    case InputKind::kBody: out->append("body"); return;
    case InputKind::kCookie:
    case InputKind::kCookieName: out->append("cookie:"); break;
    case InputKind::kHeader: out->append("header:"); break;
    default: break;
  }
  // A name that cannot be written in an entry as it is becomes a prefix.
  std::string_view n = j.name;
  size_t cut = std::min<size_t>(n.size(), policy::kAttackInputSize - 10);
  for (size_t i = 0; i < cut; ++i) {
    const auto c = static_cast<unsigned char>(n[i]);
    if (c == '|' || c < 0x20 || c >= 0x7F) {
      cut = i;
      break;
    }
  }
  out->append(n.substr(0, cut));
  if (cut < n.size()) out->push_back('*');
}

// The detail of the block-log line: detector, input, fragment, rule and the
// exclusion that would let it through.
std::string HitText(const Judge& j) {
  std::string t;
  t.reserve(512);
  t.append(j.row->name);
  t.append(" in ");
  t.append(detect::InputKindText(j.kind));
  if (!j.name.empty() && j.kind != InputKind::kPath && j.kind != InputKind::kBody) {
    t.append(" \"");
    PutEscaped(j.name, kNameShown, &t);
    t.push_back('"');
  }
  const std::string_view frag =
      j.hit.offset <= j.judged.size() ? j.judged.substr(j.hit.offset, j.hit.length) : std::string_view{};
  t.append(", fragment \"");
  PutEscaped(frag, kFragmentShown, &t);
  t.append("\", rule ");
  PutEscaped(j.hit.rule, kNameShown, &t);
  t.append(", exclusion ");
  t.append(j.row->name);
  t.push_back('|');
  PutExclusionInput(j, &t);
  if (j.path != nullptr && j.path[0] == '/') {
    t.push_back('|');
    std::string_view p(j.path);
    size_t cut = std::min<size_t>(p.size(), policy::kAttackUrlPrefixSize - 1);
    for (size_t i = 0; i < cut; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '|' || c < 0x21 || c >= 0x7F) cut = i;
    }
    t.append(p.substr(0, cut));
  }
  return t;
}

int Blocked(RequestContext* ctx, const Judge& j) {
  const std::string text = HitText(j);
  ReportError(41400, kReportDebugHeading, nullptr, text.c_str());
  return BlockVerdict(BlockRequest(ctx, &j.sec->hdr, "Attack detected:", BlockLine::kKeyword, text.c_str()));
}

// What both phases decide first: kVerdictGoOn to judge, anything else is
// the verdict.
int Gate(RequestContext* ctx, const AttackDetectionPolicy* sec) {
  if (sec == nullptr) return kVerdictPass;  // a set without the family
  if (sec->loaded == 0) return NotReadyVerdict(ctx) == kVerdictGoOn ? kVerdictPass : kVerdictBlock;
  if (sec->hdr.flag == 0) return kVerdictPass;
  return kVerdictGoOn;
}


// A path segment of letters, digits and "-._~" only: nothing a detector
// reads as code.
bool PlainSegment(std::string_view seg) {
  for (char c : seg) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

bool NoHeader(std::string_view) { return false; }

// Level 2: every header an application reads as data (not those of the
// HTTP stack's own grammar).
// Content-Type too: a value the application's framework parses (and some
// evaluate: expressions sent as a type), so the value detectors read it.
bool DataHeader(std::string_view name) {
  return !detect::IsProtocolHeader(name) || (name.size() == 12 && EqualNoCase(name, "Content-Type"));
}

// A text/plain body: what an HTML form with enctype="text/plain" sends,
// "name=value" a line; an application that reads it takes it apart so.
bool PlainTextType(std::string_view type) {
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return type.size() >= 10 && EqualNoCase(type.substr(0, 10), "text/plain") &&
         (type.size() == 10 || type[10] == ';' || type[10] == ' ');
}

// Each line of a text/plain body as a query string.
int WalkTextPairs(std::string_view body, uint32_t flags, detect::WalkScratch* s, detect::InputSink* sink) {
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && detect::WalkParameters(line, flags, s, sink) == detect::kWalkStopped) {
      return detect::kWalkStopped;
    }
  }
  return detect::kWalkDone;
}

// The protocol row when it is switched on: the wire-form readings below run
// beside the table's walk over decoded values.
const DetectorRow* ProtocolRow(const Judge& j) {
  const DetectorRow* r = RowOf(detect::kDetectProtocol);
  return r != nullptr && j.sec->detectors[r->id] == 1 ? r : nullptr;
}

// The name (as sent) of the `name=value` pair of a query or form that holds
// offset `at`.
std::string_view PairName(std::string_view text, size_t at) {
  const size_t amp = at == 0 ? std::string_view::npos : text.rfind('&', at - 1);
  const size_t begin = amp == std::string_view::npos ? 0 : amp + 1;
  std::string_view pair = text.substr(begin);
  pair = pair.substr(0, pair.find('&'));
  return pair.substr(0, pair.find('='));
}

// Whether raw text holds what a wire-form anomaly needs: a '%', a NUL or a
// lead byte of a multi-byte sequence. Most paths and queries hold none.
// Eight bytes at a time: every query and path is asked.
bool MayHoldRawAnomaly(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x80 * kOnes;
  const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    // A zero byte, a '%' (zero after xor) or both top bits set (>= 0xC0).
    if ((zero_byte(v) | zero_byte(v ^ ('%' * kOnes)) | (v & (v << 1) & kHigh)) != 0) return true;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '%' || c == 0 || c >= 0xC0) return true;
  }
  return false;
}

// A query or form body as sent: escapes no decoder reads alike, NULs,
// overlong UTF-8; named by the parameter that holds the anomaly.
bool RawParametersBlocked(Judge& j, const DetectorRow& row, std::string_view text) {
  if (text.empty() || !MayHoldRawAnomaly(text)) return false;
  const DetectHit h = detect::DetectRawAnomaly(text, j.sensitivity);
  if (!h.detected) return false;
  return j.Flagged(row, Input{InputKind::kParameter, PairName(text, h.offset), text}, text, h);
}

bool PickHeader(std::string_view name) {
  return !EqualNoCase(name, "Cookie") && !EqualNoCase(name, "Host") && !EqualNoCase(name, "Content-Length");
}

// Whether `name` (1-8 bytes) is `lower` (as long, letters and '-'), case
// ignored: one comparison of a word, as every request asks it.
bool ShortNameIs(std::string_view name, std::string_view lower) {
  const size_t n = lower.size();
  if (name.size() != n || n == 0 || n > 8) return false;
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, name.data(), n);
  std::memcpy(&b, lower.data(), n);
  return (a | (0x2020202020202020ull >> (8 * (8 - n)))) == b;
}

// The Referer as sent (the first), for the session check; the Host is the
// request's own (Judge::host).
void KeepSiteHeader(Judge* j, std::string_view name, std::string_view value) {
  if (j->referer.data() == nullptr && ShortNameIs(name, "referer")) j->referer = value;
}

// Scanner signatures in a header line: its name and, for the User-Agent,
// its value.
bool ScannerHeaderBlocked(Judge* j, std::string_view name, std::string_view value) {
  if (j->scanner == nullptr) return false;
  std::string_view text = name;
  detect::ScannerResult r = detect::DetectScannerHeader(name);
  if (!r.detected && name.size() == 10 && EqualNoCase(name, "User-Agent")) {
    text = value;
    r = detect::DetectScannerAgent(value);
  }
  return r.detected &&
         j->Flagged(*j->scanner, Input{InputKind::kHeader, name, value}, text, DetectHit{true, r.rule, r.offset, r.length});
}

// A probe for a scanner's files in the decoded path.
bool ScannerPathBlocked(Judge* j, std::string_view path) {
  if (j->scanner == nullptr) return false;
  const detect::ScannerResult r = detect::DetectScannerPath(path, j->sensitivity);
  return r.detected &&
         j->Flagged(*j->scanner, Input{InputKind::kPath, {}, path}, path, DetectHit{true, r.rule, r.offset, r.length});
}

// The Referer of a header block passed over as remembered clean.
void KeepReferer(Judge* j, std::string_view headers) {
  for (size_t pos = 0; pos < headers.size() && j->referer.data() == nullptr;) {
    const size_t end = std::min(headers.find('\n', pos), headers.size());
    std::string_view line = headers.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 8 && line[7] == ':') KeepSiteHeader(j, line.substr(0, 7), line.substr(8));
  }
}

// A session identifier planted through the path (as sent) or the query,
// judged with the Host and Referer the header pass kept.
bool SessionPlanted(Judge* j, std::string_view path, std::string_view query) {
  // Below level 3 only a request with a Referer can be judged.
  if (j->session == nullptr || (j->referer.empty() && j->sensitivity < 3)) return false;
  const detect::SessionResult r = detect::DetectSessionFixation({path, query, j->host, j->referer}, j->sensitivity);
  if (!r.hit.detected) return false;
  const std::string_view text = r.in_path ? path : query;
  const Input in{r.in_path ? InputKind::kPath : InputKind::kParameter, r.in_path ? std::string_view{} : r.name, text};
  return j->Flagged(*j->session, in, text, DetectHit{true, r.hit.rule, r.hit.offset, r.hit.length});
}

// The raw header block of a filter request: the host's own text where it
// hands it over (valid for this notification while nothing edits the
// headers), else a copy in `buf` (or request memory when it is larger);
// empty when the host has none.
std::string_view RawHeaders(RequestContext* ctx, char* buf, size_t cap) {
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr) return {};
  if (pfc->ServerSupportFunction != nullptr) {
    HTTP_FILTER_NB_RAW_HEADERS raw{};
    raw.cbSize = sizeof raw;
    if (pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_RAW_HEADERS, &raw, 0, 0) && raw.pszHeaders != nullptr) {
      return std::string_view(raw.pszHeaders, raw.cbHeaders);
    }
  }
  if (pfc->GetServerVariable == nullptr) return {};
  char name[] = "ALL_RAW";
  DWORD size = static_cast<DWORD>(cap);
  if (pfc->GetServerVariable(pfc, name, buf, &size)) return std::string_view(buf, strnlen(buf, cap));
  if (errno != ERROR_INSUFFICIENT_BUFFER || size == 0 || pfc->AllocMem == nullptr) return {};
  char* big = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
  if (big == nullptr || !pfc->GetServerVariable(pfc, name, big, &size)) {
    ReportError(41401, kReportDebug, nullptr, "ALL_RAW");
    return {};
  }
  return std::string_view(big, strnlen(big, size));
}

// One pass over the header lines: each as received through the protocol
// row (when `protocol` is on), what no single header shows (a body length
// given twice or both ways, the shapes request smuggling relies on), and the
// value of each header `pick` names judged as the input layer reads it. A
// line found clean by all of that is remembered as sent and passed over
// next time. The first Cookie line is left to the caller, in `cookie_line`:
// it is read and remembered with the cookies. False on a hit (the judge
// holds it).
bool HeadersClean(std::string_view headers, const DetectorRow* protocol, detect::HeaderPick pick, uint32_t flags,
                  detect::WalkScratch* s, Judge* j, std::string_view* cookie_line, detect::RequestFacts* facts) {
  size_t framing = 0;  // Content-Length and Transfer-Encoding headers
  std::string_view last_name;
  std::string_view last_value;
  uint32_t picked = 0;
  size_t pos = 0;
  while (pos < headers.size()) {
    const void* nl = std::memchr(headers.data() + pos, '\n', headers.size() - pos);
    const size_t end = nl == nullptr ? headers.size() : static_cast<size_t>(static_cast<const char*>(nl) - headers.data());
    std::string_view line = headers.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (protocol != nullptr && detect::MayNoteRequestHeader(name)) detect::NoteRequestHeader(name, value, facts);
    if ((colon == 14 && EqualNoCase(name, "Content-Length")) || (colon == 17 && EqualNoCase(name, "Transfer-Encoding"))) {
      ++framing;
      last_name = name;
      last_value = value;
    }
    if (colon == 6 && cookie_line->empty() && EqualNoCase(name, "Cookie")) {
      *cookie_line = line;
      continue;
    }
    if (colon == 4 || colon == 7) KeepSiteHeader(j, name, value);
    // With the protocol or scanner row every line is read, so the memory is
    // asked first; without them only the picked ones are.
    bool judge = protocol == nullptr && picked < detect::kMaxWalkInputs && pick(name);
    if (protocol == nullptr && j->scanner == nullptr && !judge) continue;
    const uint64_t key = j->memo->Key(CleanMemo::kHeaderLine, {}, line);
    if (j->memo->Has(key)) continue;
    if (protocol != nullptr) judge = picked < detect::kMaxWalkInputs && pick(name);
    j->any_fired = false;
    if (ScannerHeaderBlocked(j, name, value)) return false;
    if (protocol != nullptr) {
      const DetectHit h = detect::DetectHeaderAnomaly(name, value, j->sensitivity);
      // The fragment of a bad name lies in the name.
      if (h.detected && j->Flagged(*protocol, Input{InputKind::kHeader, name, value}, h.rule == "header-name" ? name : value, h)) {
        return false;
      }
    }
    if (judge) {
      ++picked;
      if (detect::WalkHeaders(line, nullptr, flags, s, j) == detect::kWalkStopped) return false;
    }
    if (!j->any_fired) j->memo->Add(key);
  }
  if (protocol != nullptr && framing > 1) {
    const DetectHit h{true, "body-length-twice", 0, static_cast<uint32_t>(last_value.size())};
    return !j->Flagged(*protocol, Input{InputKind::kHeader, last_name, last_value}, last_value, h);
  }
  return true;
}

// Whether the policy's own method list (HTTP\RequestMethod, switched on or
// not: it says what the site serves) names the request's method.
bool SiteAllowsMethod(const RequestContext* ctx) {
  if (ctx->policy == nullptr) return false;
  const policy::RequestMethodPolicy& m = ctx->policy->http.request_method;
  if (m.loaded == 0) return false;
  const uint32_t count = std::min(__atomic_load_n(&m.count, __ATOMIC_ACQUIRE), policy::kRequestMethodMax);
  const size_t method_len = strnlen(ctx->method, sizeof ctx->method);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t len = strnlen(m.methods[i], policy::kRequestMethodSize);
    if (len != 0 && len == method_len && std::memcmp(m.methods[i], ctx->method, len) == 0) return true;
  }
  return false;
}

// The request's shape as a whole (method, target, body framing, headers
// that only make sense together): what no single value shows. The HTTP
// version is asked of the host only for a body without a length.
bool RequestShapeBlocked(RequestContext* ctx, Judge& j, const DetectorRow& row, detect::RequestFacts& facts) {
  // Most requests: a GET of an origin-form target with none of the headers
  // the shape rules weigh.
  const char* m = ctx->method;
  if (m[0] == 'G' && m[1] == 'E' && m[2] == 'T' && m[3] == '\0' && ctx->raw_url != nullptr && ctx->raw_url[0] == '/' &&
      !facts.has_content_length && !facts.chunked && !facts.has_content_encoding && facts.webdav_header.empty()) {
    return false;
  }
  facts.method = ctx->method;
  facts.site_allows_method = j.sensitivity >= 3 && SiteAllowsMethod(ctx);
  facts.target = ctx->raw_url != nullptr ? std::string_view(ctx->raw_url) : std::string_view{};
  facts.host = j.host;
  char version[16] = {};
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (detect::NeedsVersion(facts) && pfc != nullptr && pfc->GetServerVariable != nullptr) {
    char name[] = "HTTP_VERSION";
    DWORD size = sizeof version;
    if (pfc->GetServerVariable(pfc, name, version, &size)) facts.version = std::string_view(version, strnlen(version, sizeof version));
  }
  const detect::RequestShapeResult r = detect::DetectProtocolRequest(facts, j.sensitivity);
  if (!r.result.detected) return false;
  const DetectHit h{true, r.result.rule, r.result.offset, r.result.length};
  switch (r.part) {
    case detect::ShapePart::kMethod:
      return j.Flagged(row, Input{InputKind::kHeader, ":method", r.text}, r.text, h);
    case detect::ShapePart::kTarget:
      return j.Flagged(row, Input{InputKind::kPath, {}, r.text}, r.text, h);
    case detect::ShapePart::kHeader:
      return j.Flagged(row, Input{InputKind::kHeader, r.header, r.text}, r.text, h);
  }
  return false;
}

}  // namespace

int CheckAttackRequest(RequestContext* ctx) {
  const int gate = Gate(ctx, ctx->attack);
  if (gate != kVerdictGoOn) return gate == kVerdictPass ? kVerdictGoOn : gate;
  ThreadState& ts = State();
  Judge j;
  j.Start(ctx, ts);
  const uint32_t flags = DecodeFlags(j.sensitivity);
  detect::WalkScratch s;
  s.value = std::span<char>(ts.buffers.value.get(), kBufferSize);
  const DetectorRow* protocol = ProtocolRow(j);

  // The path as the application reads it: the URL as sent up to its query,
  // percent-decoded ('+' is itself in a path). A path found clean is
  // remembered as sent.
  std::string_view raw = ctx->raw_url != nullptr ? std::string_view(ctx->raw_url) : std::string_view{};
  raw = raw.substr(0, raw.find('?'));
  const uint64_t path_key = j.memo->Key(CleanMemo::kRawPath, {}, raw);
  if (!j.memo->Has(path_key)) {
    j.any_fired = false;
    const std::string_view path =
        detect::DecodeValue(raw, flags & ~static_cast<uint32_t>(detect::kDecodePlus), s.value);
    if (!j.Take(Input{InputKind::kPath, {}, path})) return Blocked(ctx, j);
    if (protocol != nullptr) {
      const detect::ProtocolResult pr = detect::DetectProtocolPath(path, j.sensitivity);
      if (pr.detected && j.Flagged(*protocol, Input{InputKind::kPath, {}, path}, path,
                                   DetectHit{true, pr.rule, pr.offset, pr.length})) {
        return Blocked(ctx, j);
      }
    }
    if (protocol != nullptr && MayHoldRawAnomaly(raw)) {
      const DetectHit h = detect::DetectRawAnomaly(raw, j.sensitivity);
      if (h.detected && j.Flagged(*protocol, Input{InputKind::kPath, {}, raw}, raw, h)) return Blocked(ctx, j);
    }
    // Each segment too, where it holds more than a name is made of: an
    // application that routes by segment pastes one alone (/item/1 or 1=1).
    for (size_t at = 1; at < path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      const std::string_view seg = path.substr(at, slash - at);
      if (!PlainSegment(seg) && !j.Take(Input{InputKind::kPath, {}, seg})) {
        return Blocked(ctx, j);
      }
      at = slash + 1;
    }
    if (ScannerPathBlocked(&j, path)) return Blocked(ctx, j);
    if (!j.any_fired) j.memo->Add(path_key);
  }

  // Parameters and cookies made of words and numbers need no walk. A query
  // found clean (nothing flagged, excluded or not) is remembered as sent:
  // pages and their assets are asked for again with the same one.
  const std::string_view query = ctx->query != nullptr ? std::string_view(ctx->query) : std::string_view{};
  if (const uint64_t query_key = query.empty() ? 0 : j.memo->Key(CleanMemo::kRawQuery, {}, query);
      query_key != 0 && !j.memo->Has(query_key)) {
    const uint32_t hits = j.hits;
    if (protocol != nullptr && RawParametersBlocked(j, *protocol, query)) return Blocked(ctx, j);
    if (!detect::PlainParameters(query, ts.query_table) &&
        detect::WalkParameters(query, flags, &s, &j) == detect::kWalkStopped) {
      return Blocked(ctx, j);
    }
    if (j.hits == hits) j.memo->Add(query_key);
  }
  const std::string_view headers = RawHeaders(ctx, ts.buffers.raw.get(), kBufferSize);
  detect::RequestFacts facts;
  if (headers.empty()) {
    return protocol != nullptr && RequestShapeBlocked(ctx, j, *protocol, facts) ? Blocked(ctx, j) : kVerdictGoOn;
  }
  // Most requests of a session carry the very block the last one did: found
  // clean whole (nothing flagged, excluded or not), it is passed over on one
  // look-up. A block that changed is read line by line, most lines again
  // from the memory. The request's shape reads the block with the method
  // and an origin-form target, so the key holds the method and another
  // target is never passed over.
  const bool origin_form = ctx->raw_url != nullptr && ctx->raw_url[0] == '/';
  const uint64_t block_key = j.memo->Key(CleanMemo::kHeaderBlock, ctx->method, headers);
  if (origin_form && j.memo->Has(block_key)) {
    // The block alone was clean; the session check also reads the query
    // and the path, which may have changed since.
    if (j.session != nullptr && (!query.empty() || raw.find(';') != std::string_view::npos)) {
      KeepReferer(&j, headers);
      if (SessionPlanted(&j, raw, query)) return Blocked(ctx, j);
    }
    return kVerdictGoOn;
  }
  const uint32_t hits = j.hits;
  const auto clean = [&] {
    // A POST without a body length is judged with the HTTP version, which
    // the key does not hold.
    if (origin_form && j.hits == hits && !detect::NeedsVersion(facts)) j.memo->Add(block_key);
    return kVerdictGoOn;
  };
  const detect::HeaderPick pick = j.sensitivity >= 3 ? PickHeader : j.sensitivity == 2 ? DataHeader : NoHeader;
  std::string_view cookie_line;
  if (!HeadersClean(headers, protocol, pick, flags, &s, &j, &cookie_line, &facts)) return Blocked(ctx, j);
  if (protocol != nullptr && RequestShapeBlocked(ctx, j, *protocol, facts)) return Blocked(ctx, j);
  if (SessionPlanted(&j, raw, query)) return Blocked(ctx, j);
  if (cookie_line.empty()) return clean();
  // The Cookie line: as received through the protocol row, and its cookies;
  // remembered whole when both find it clean.
  const uint64_t cookie_key = j.memo->Key(CleanMemo::kCookieHeader, {}, cookie_line);
  if (j.memo->Has(cookie_key)) return clean();
  j.any_fired = false;
  const std::string_view cookie_name = cookie_line.substr(0, 6);
  const std::string_view cookie_raw = cookie_line.substr(7);
  if (protocol != nullptr) {
    const DetectHit h = detect::DetectHeaderAnomaly(cookie_name, cookie_raw, j.sensitivity);
    if (h.detected && j.Flagged(*protocol, Input{InputKind::kHeader, cookie_name, cookie_raw},
                                h.rule == "header-name" ? cookie_name : cookie_raw, h)) {
      return Blocked(ctx, j);
    }
  }
  std::string_view cookie = cookie_raw;
  while (!cookie.empty() && (cookie.front() == ' ' || cookie.front() == '\t')) cookie.remove_prefix(1);
  if (!detect::PlainCookies(cookie, ts.cookie_table) && detect::WalkCookies(cookie, flags, &s, &j) == detect::kWalkStopped) {
    return Blocked(ctx, j);
  }
  if (!j.any_fired) j.memo->Add(cookie_key);
  return clean();
}

int CheckAttackBody(RequestContext* ctx) {
  const int gate = Gate(ctx, ctx->attack);
  if (gate != kVerdictGoOn) return gate == kVerdictPass ? kVerdictGoOn : gate;
  const EXTENSION_CONTROL_BLOCK* ecb = ctx->is_extension != 0 ? ctx->extension_block : nullptr;
  if (ecb == nullptr || ecb->cbAvailable == 0 || ecb->lpbData == nullptr) return kVerdictGoOn;
  const std::string_view body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);

  ThreadState& ts = State();
  Judge j;
  j.Start(ctx, ts);
  const uint32_t flags = DecodeFlags(j.sensitivity);
  detect::WalkScratch s;
  s.value = std::span<char>(ts.buffers.value.get(), kBufferSize);

  char type[512] = {};
  DWORD size = sizeof type;
  char var[] = "CONTENT_TYPE";
  if (!ecb->GetServerVariable(ecb->ConnID, var, type, &size)) type[0] = '\0';
  type[sizeof type - 1] = '\0';
  std::string_view boundary;
  const detect::BodyType bt = detect::BodyTypeOf(type, &boundary);
  int r = detect::kWalkDone;
  switch (bt) {
    case detect::BodyType::kForm:
      if (const DetectorRow* protocol = ProtocolRow(j); protocol != nullptr && RawParametersBlocked(j, *protocol, body)) {
        return Blocked(ctx, j);
      }
      r = detect::WalkParameters(body, flags, &s, &j);
      break;
    case detect::BodyType::kJson:
      r = detect::WalkJson(body, flags & detect::kDecodeFold, &s, &j);
      break;
    case detect::BodyType::kMultipart:
      j.in_multipart = true;
      r = detect::WalkMultipart(body, boundary, flags & detect::kDecodeFold, j.sensitivity >= 3, &s, &j);
      j.in_multipart = false;
      break;
    case detect::BodyType::kXml:
      r = detect::WalkXml(body, flags & detect::kDecodeFold, &s, &j);
      break;
    case detect::BodyType::kNone:
    case detect::BodyType::kOther:
      if (j.sensitivity >= 2 && bt == detect::BodyType::kOther && PlainTextType(type)) {
        r = WalkTextPairs(body, flags, &s, &j);
      }
      if (r != detect::kWalkStopped && j.sensitivity >= 3) r = detect::kWalkMalformed;
      break;
  }
  // A body that is not what it says (or not read by field) is judged whole:
  // the application may read it anyway.
  if (r == detect::kWalkMalformed) {
    const std::string_view whole = detect::DecodeValue(body, flags & detect::kDecodeFold, s.value);
    r = j.Take(Input{InputKind::kBody, {}, whole}) ? detect::kWalkDone : detect::kWalkStopped;
  }
  return r == detect::kWalkStopped ? Blocked(ctx, j) : kVerdictGoOn;
}

}  // namespace nb::filter
