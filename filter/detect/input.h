// The detectors' input layer: what a request hands to the attack detectors.
// Each input (a query or form parameter, a JSON string, a multipart field, a
// cookie, the path, a header) is decoded the way the application behind the
// firewall will see it before any detector reads it, and the request's parts
// are walked one input at a time.
//
// Pure and allocation-free: decoding writes into a buffer the caller owns
// (no decoding makes a text longer, so a buffer as long as the input always
// suffices), walking keeps a fixed stack, and the work is linear in the
// request with a small bound per byte. A clean input that needs no decoding
// is handed on as it is, without a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nb::detect {

// A set of byte values (256 bits).
struct ByteSet {
  uint64_t w[4] = {0, 0, 0, 0};
  constexpr bool Has(uint8_t b) const { return (w[b >> 6] >> (b & 63)) & 1; }
  constexpr void Add(uint8_t b) { w[b >> 6] |= uint64_t{1} << (b & 63); }
  constexpr void Merge(const ByteSet& o) {
    for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
  }
  constexpr bool Meets(const ByteSet& o) const {
    return ((w[0] & o.w[0]) | (w[1] & o.w[1]) | (w[2] & o.w[2]) | (w[3] & o.w[3])) != 0;
  }
  bool empty() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
};
// The bytes of `s`.
constexpr ByteSet BytesOf(std::string_view s) {
  ByteSet b;
  for (char c : s) b.Add(static_cast<uint8_t>(c));
  return b;
}
// Every byte but those of `s`.
constexpr ByteSet AllBut(std::string_view s) {
  ByteSet b;
  for (auto& x : b.w) x = ~uint64_t{0};
  for (char c : s) b.w[static_cast<uint8_t>(c) >> 6] &= ~(uint64_t{1} << (static_cast<uint8_t>(c) & 63));
  return b;
}
// The bytes an input holds (one pass).
ByteSet BytesIn(std::string_view input);

// How an input is decoded (flags, combined).
enum DecodeFlags : uint32_t {
  kDecodePercent = 1,   // %XX and %uXXXX (the latter as UTF-8 of the code point)
  kDecodePlus = 2,      // '+' is a blank (query strings and urlencoded forms), first pass only
  kDecodeRepeat = 4,    // percent-decoding again while it changes the text (kMaxDecodePasses)
  kDecodeFold = 8,      // overlong UTF-8 forms and fullwidth ASCII (U+FF01-FF5E) folded to ASCII
};

// Percent-decoding passes at most, the application's own included: enough for
// a value encoded three times over, a bound against work on crafted input.
inline constexpr uint32_t kMaxDecodePasses = 4;

// Decodes `in` as `flags` say into `out` and returns the decoded text: `in`
// itself when nothing needed decoding, else a view into `out`. When `out` is
// shorter than `in`, only the first out.size() bytes of `in` are decoded.
std::string_view DecodeValue(std::string_view in, uint32_t flags, std::span<char> out);

// 1 when `in` holds a character reference (&#...; &#x...; or one of the named
// ones that spell markup or script: lt gt quot apos amp colon lpar rpar ...).
bool HasCharacterReference(std::string_view in);

// The text with its character references decoded as a browser would (numeric
// ones with or without ';', the named ones above), into `out` (same rule as
// DecodeValue).
std::string_view DecodeCharacterReferences(std::string_view in, std::span<char> out);

// Further readings of a decoded value: forms the application, or the page
// that echoes the value, may still turn into markup or script after the
// firewall saw the text. Each is tried only when the value holds what it
// decodes, and each is read by every detector like the value itself.
enum ReadingBits : uint32_t {
  kReadReferences = 1,  // character references (&lt; &#60;), as a page that echoes the value reads them
  kReadUtf7 = 2,        // UTF-7 (+ADw- for '<'): a page served or sniffed as UTF-7
  kReadEscapes = 4,     // \xNN, \uNNNN, \u{N}: a value pasted into a script string, or
                        // unescaped by the application; bytes it yields are also read
                        // with their top bit dropped when they could spell a tag
  kReadTopBit = 8,      // the top bit of every byte dropped (%BC for '<'), as a page
                        // read as US-ASCII does: when the value holds bytes that would
                        // become both '<' and '>'
};
inline constexpr uint32_t kReadAll = kReadReferences | kReadUtf7 | kReadEscapes | kReadTopBit;

// The readings that may change `in` (one pass over it): a set of ReadingBits.
uint32_t ReadingsOf(std::string_view in);
// The same in two halves, for a pass over an input that looks for more than
// the readings (ScanInput, detectors.h): the marks of one byte, and the
// readings the marks of all of an input's bytes, or'ed, call for.
uint8_t ReadingMarks(unsigned char c);
uint32_t ReadingsOfMarks(uint8_t marks);

// `in` as `reading` (one ReadingBits bit) reads it, into `out` (never longer
// than `in`; same rule as DecodeValue); false when the reading changes
// nothing in it, so no detector needs to read it again.
bool ReadAs(uint32_t reading, std::string_view in, std::span<char> out, std::string_view* read);

// Where an input came from; with its name it tells an administrator which
// input a detector flagged, and which exclusion would exempt it.
enum class InputKind : uint8_t {
  kPath,        // the URL path, no name
  kParameter,   // a query, urlencoded-form or multipart field value, by name
  kParamName,   // the name of such a parameter (the name is also the value)
  kJsonField,   // a JSON string value, named by its key path (user.tags[])
  kJsonKey,     // a JSON object key, named by its key path
  kFileName,    // the file name of a multipart upload, by field name
  kFileContent, // the content of a multipart upload, by field name
  kCookie,      // a cookie value, by cookie name
  kCookieName,  // the name of a cookie (the name is also the value)
  kHeader,      // a request header value, by header name
  kBody,        // a body read whole (a type that is not read by field, or one that did not parse)
};

// "parameter", "JSON field", "cookie", ... as a log line names the kind.
std::string_view InputKindText(InputKind kind);

struct Input {
  InputKind kind = InputKind::kPath;
  std::string_view name;   // decoded; empty for the path and a whole body
  std::string_view value;  // decoded
};

// Receives the inputs of a walk; returns false to stop the walk (a hit).
class InputSink {
 public:
  virtual bool Take(const Input& input) = 0;

 protected:
  ~InputSink() = default;
};

// Buffers a walk decodes into. `value` must be as long as the longest value
// to decode whole (a longer one is read in its first value.size() bytes).
inline constexpr uint32_t kInputNameSize = 256;
struct WalkScratch {
  std::span<char> value;
  char name[kInputNameSize];     // a name, decoded (a longer one is cut)
  char path[kInputNameSize];     // a JSON key path
};

// Walk results.
inline constexpr int kWalkDone = 1;     // every input handed on
inline constexpr int kWalkStopped = 0;  // the sink stopped it
inline constexpr int kWalkMalformed = 2;  // the text is not of its type (JSON, multipart): nothing
                                          // after the first fault was handed on

// Inputs a walk hands on at most; what is left after them is handed on as one
// input, so no count of inputs makes the work grow beyond its bytes.
inline constexpr uint32_t kMaxWalkInputs = 2048;

// `name=value&...` (a query string or an urlencoded form): each pair's value
// as kParameter and its name as kParamName, both decoded with `flags`.
int WalkParameters(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink);

// A Cookie header: `name=value; ...`, each value as kCookie and each name
// as kCookieName, both percent-decoded and folded with `flags` ('+' stays).
int WalkCookies(std::string_view header, uint32_t flags, WalkScratch* s, InputSink* sink);

// A JSON text: every string value as kJsonField and every key as kJsonKey,
// unescaped as a JSON parser does (\uXXXX with surrogate pairs) and folded
// with `flags` & kDecodeFold, named by their key path (`a.b`, `list[]`,
// `list[].c`). kWalkMalformed for a text that is not JSON or nests deeper than
// kMaxJsonDepth.
inline constexpr uint32_t kMaxJsonDepth = 64;
int WalkJson(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink);

// A multipart/form-data body with `boundary`: each part's Content-Disposition
// and Content-Type as kHeader (the value as sent, before the part's other
// inputs), each field's value as kParameter, the file name of an upload as
// kFileName and, with `file_content`, its content as kFileContent (folded
// with `flags`).
// kWalkMalformed when the first boundary line is missing.
int WalkMultipart(std::string_view body, std::string_view boundary, uint32_t flags, bool file_content,
                  WalkScratch* s, InputSink* sink);

// An XML text (a SOAP or XML API body): each attribute value and each
// element's text (CDATA included) as kParameter, character and entity
// references decoded as an XML parser does (folded with `flags` &
// kDecodeFold). Text is named by the element that holds it, an attribute
// value by `element@attribute` (prefixes kept). Names are never handed on:
// an element named after a class is the document's vocabulary, not input.
// Declarations, comments and processing instructions are skipped, except a
// DOCTYPE's internal subset, handed on whole as kBody (entity declarations
// live there). kWalkMalformed when the text does not start with a tag or a
// tag is left open.
int WalkXml(std::string_view text, uint32_t flags, WalkScratch* s, InputSink* sink);

// How a request body is read, by its Content-Type.
enum class BodyType : uint8_t { kNone, kForm, kJson, kMultipart, kOther, kXml };
// The type and, for multipart, the boundary parameter (unquoted).
BodyType BodyTypeOf(std::string_view content_type, std::string_view* boundary);

// Whether a query string or urlencoded form (`text`) or a Cookie header
// (`header`) can be passed over whole: no name or value of it holds a byte
// of the table's triggers, and none would change by decoding with its flags
// (no '%', '+' or overlong or fullwidth lead byte). The separators ('&' and
// a pair's first '='; ';' and the blanks after it) are not part of any
// input. One pass, no decoding: most requests' parameters are words and
// numbers. A table is made once for a set of triggers and flags (the
// cookies' without kDecodePlus).
struct PlainTable {
  uint8_t cls[256];
  bool amp_stops;   // '&', '=' and ';' as content of a name or value
  bool eq_stops;
  bool semi_stops;
};
void MakePlainTable(const ByteSet& triggers, uint32_t flags, PlainTable* out);
bool PlainParameters(std::string_view text, const PlainTable& table);
bool PlainCookies(std::string_view header, const PlainTable& table);

// `Name: value` lines of a raw header block (CR LF or LF line ends): calls
// `sink` with each header whose name `pick` accepts (null = every header) as
// kHeader, the value as sent (applications do not percent-decode headers;
// folded with `flags` & kDecodeFold), except a URL-valued header (Referer,
// Origin), whose query an application parses and decodes: percent-decoded
// with `flags` ('+' stays).
using HeaderPick = bool (*)(std::string_view name);
// `cookie` (may be null) receives the Cookie header's value, found in the
// same pass (empty when absent).
int WalkHeaders(std::string_view raw, HeaderPick pick, uint32_t flags, WalkScratch* s, InputSink* sink,
                std::string_view* cookie = nullptr);

// The value of header `name` (ASCII case ignored) in a raw header block; empty
// when absent.
std::string_view FindRawHeader(std::string_view raw, std::string_view name);

// The headers attacks are carried in most (and applications log, echo or
// parse): User-Agent, Referer, X-Forwarded-For and the other client-address
// headers, Forwarded, Origin, X-Forwarded-Host, Via, From.
bool IsAttackHeader(std::string_view name);

// The headers whose value the HTTP stack or the browser writes in a grammar
// of its own and the server parses (Accept*, Cache-Control, Connection,
// Content-Type, Cookie, Host, If-*, Range, Sec-*, ...): every other header
// (User-Agent, Referer, X-Forwarded-For, an application's own X-Filename or
// X-Api-Version) carries data an application reads, logs or echoes.
bool IsProtocolHeader(std::string_view name);

}  // namespace nb::detect
