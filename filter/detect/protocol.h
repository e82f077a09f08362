// Protocol anomalies that attacks rely on: request smuggling shapes in
// headers, header and response splitting through line breaks, invalid or
// evasive %-escapes, NUL bytes and overlong UTF-8. Unlike the other
// detectors these look at the request's wire form as well as at decoded
// values, so there are three entry points; each returns the same result
// as the other detectors.
//
// Pure and allocation-free: one pass over each input, no recursion.
#pragma once

#include <cstdint>
#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using ProtocolResult = DetectResult;

// A decoded value (a parameter, a cookie, a path segment, a header value
// after decoding), as the application will see it. Rules:
//   "header-injection"  a line break followed by a header the response or a
//                       second request would take (Set-Cookie:, Location:
//                       http..., Content-Length: 0, Transfer-Encoding:, ...),
//                       by a hyphenated header name and a one-word value
//                       where no text area line reads so (X-Forwarded-For:
//                       10.0.0.1, a CR before the colon, the value's first
//                       line), by a request line with its version (level 3:
//                       without, GET /admin alone on its line) or status line,
//                       or a one-word first line, a blank line and a document
//                       (en\r\n\r\n<html>: a response body of its own)
//   "bare-cr"           (level 2, text inputs only) a CR with no LF beside it:
//                       no browser sends one (they send CR LF), some servers
//                       end a header line there
//   "request-line"      (level 2) a value that is a whole request line,
//                       METHOD target HTTP/x.y: a request smuggled through a
//                       parameter a back end forwards
//   "nul"               a NUL byte: C and file system APIs stop there
//   "control"           (level 2, text inputs only) a control character other
//                       than tab, CR and LF: no form or link produces one
// `text` is false for inputs that may be binary (an upload's content, a body
// read whole): there "control" and "bare-cr" are left out.
ProtocolResult DetectProtocol(std::string_view value, int level = 2, bool text = true);

// A line break of any kind in a parameter or cookie name, or in a cookie
// value: a name comes from markup and a cookie from a Set-Cookie header,
// and neither can hold one; only a value meant to be written into a
// response header can ("break-in-name" / "break-in-cookie").
ProtocolResult DetectBreakInName(std::string_view name_or_cookie, bool cookie_value);

// The decoded path (its first segment to its last, no query), level 2:
//   "path-break"   CR or LF: a FastCGI back end splits PATH_INFO there
//                  (/index.php/x%0Ainfo.php) and a header built from the
//                  path breaks
//   "backup-file"  a segment that names a copy an editor, a dump or an
//                  administrator left behind (.bak .old .orig .swp .sql .db
//                  ... and a trailing ~), as the last segment or before path
//                  information (/index.php~/x): the server sends such a file
//                  as text, source code and data included
ProtocolResult DetectProtocolPath(std::string_view path, int level = 2);

// Raw text as it came on the wire, before any decoding: the path, the
// query string, a form-encoded body. Rules:
//   "bad-escape"     '%' not followed by two hex digits
//   "u-escape"       %uXXXX: a non-standard escape some servers decode
//   "nul"            %00 or a NUL byte
//   "overlong-utf8"  an overlong UTF-8 sequence, as raw bytes or %-escaped
//                    (%c0%af is '/'): only evasion produces one
//   "double-escape"  (level 2) %25 followed by an escape of a letter, digit
//                    or one of "-._~" (%2541, %25%34%31): characters that
//                    never need escaping, escaped twice only to pass a
//                    filter that decodes once
//   "invalid-utf8"   (level 3) a byte no UTF-8 text holds (a lone
//                    continuation byte, 0xF8-0xFF): legacy 8-bit forms send
//                    them, so only the strictest level reads them
// `level` (the family's sensitivity): below 2, "bad-escape" and "u-escape"
// are left out.
ProtocolResult DetectProtocolRaw(std::string_view raw, int level = 2);

// One request header as received: its name and its value after the colon
// (leading blanks included, as the request carried them). The fragment is
// in the value, except for "header-name" where it is in the name. Rules:
//   "header-name"        a name with characters outside an HTTP token
//                        (blank, colon, control) or Transfer_Encoding /
//                        Content_Length spelled with an underscore
//   "header-break"       CR, LF or NUL inside the value
//   "header-control"     another control character inside the value
//   "transfer-encoding"  anything but a plain list of known codings with
//                        "chunked" once and last, lowercase, single blanks:
//                        " chunked" with a tab, "chunked, identity",
//                        "Chunked", "xchunked", "chunked,chunked"
//   "content-length"     anything but 1 to 19 digits: "10, 10", "+10",
//                        "1 0", "0x10"
// At level 2 (and above) the grammar of the headers the HTTP stack reads:
//   "content-type"       not `type/subtype` (tokens) with `; name=value`
//                        parameters: a missing subtype, junk after the
//                        parameters, an unterminated quote
//   "multipart-type"     multipart with a subtype no client sends
//   "boundary"           a boundary on a type that is not multipart, or one
//                        whose value is a media type: parsers then disagree
//                        on the body's type
//   "parameter-twice"    a parameter given twice (two charsets, any case):
//                        one parser takes the first, another the last
//   "charset-evasion"    UTF-7 or an EBCDIC charset (IBM037, cp500, ...): the
//                        body reads as nothing to a filter and as script or
//                        SQL to the application; in Content-Type, in an
//                        Accept media range, in Accept-Charset and (level
//                        3) in a header that changes the body's charset
//                        (X-Up-Devcap-Post-Charset)
//   "charset"            in Accept or (level 3) a charset-changing header: a
//                        charset outside the usual web set (see KnownCharset)
//   "range"              Range / Request-Range with a last byte before the
//                        first, a malformed range, overlapping ranges (the
//                        overlapping-range denial of service); at level 3
//                        also a unit other than bytes and more than five ranges
//   "connection"         a Connection token twice, or keep-alive with close
//   "cache-control"      an empty list member, a directive's value that is
//                        no number where one is due, an unknown directive
//                        with a value; at level 3 also directives only
//                        responses carry (private, public, must-revalidate)
//   "disposition"        a multipart part's Content-Disposition with an
//                        unbalanced quote, or a field name holding ';' or '='
//                        (parsers that split by ';' or '=' first read another
//                        name; level 3: in the file name too, where a file
//                        on disk may hold them)
// A header value the application decodes (Referer, a cookie) goes through
// DetectProtocol as well, once decoded.
// `level` (the family's sensitivity): below 2, "header-control" is left out.
ProtocolResult DetectProtocolHeader(std::string_view name, std::string_view value, int level = 2);

// A Content-Type value as DetectProtocolHeader reads it, and, with
// `has_body` (the request or part carries one), "charset" for a charset the
// application cannot mean: a charset matters only where a body is read.
ProtocolResult DetectContentType(std::string_view value, int level, bool has_body);

// Whether `name` (quotes already removed, any case) is a charset of the
// usual web set: utf-8, us-ascii, iso-8859-N, windows-125N, the Japanese,
// Chinese, Korean, Cyrillic and Thai ones browsers still send.
bool KnownCharset(std::string_view name);
// UTF-7 and the EBCDIC family.
bool EvasiveCharset(std::string_view name);

// What a request's line and headers say about its shape; filled by the
// header pass (NoteRequestHeader), the request line by the caller.
struct RequestFacts {
  std::string_view method;
  std::string_view target;   // as sent: origin form /path?query, or not
  std::string_view host;     // the Host header's value
  std::string_view version;  // "HTTP/1.0"; empty when not asked (see NeedsVersion)
  std::string_view content_type;
  std::string_view content_length;
  std::string_view content_encoding;
  bool has_content_type = false;
  bool has_content_length = false;
  bool chunked = false;          // a Transfer-Encoding header
  bool has_content_encoding = false;
  std::string_view webdav_header;  // Content-Range, If or Lock-Token, if sent
  std::string_view webdav_value;
  bool site_allows_method = false;  // the site's own method list names the method
};

// Notes header `name: value` in `facts` when it is one RequestFacts keeps;
// cheap for every other header (a length and a first letter).
void NoteRequestHeader(std::string_view name, std::string_view value, RequestFacts* facts);

// Whether NoteRequestHeader may keep anything of header `name` but Host (a
// caller that knows the host sets it itself): asked inline for every line
// of every request, so a length and a first letter, no call.
inline bool MayNoteRequestHeader(std::string_view name) {
  // The first letter each length wants: If, Lock-Token, Content-Type,
  // Content-Range, Content-Length, Content-Encoding, Transfer-Encoding.
  constexpr char kFirst[18] = {0, 0, 'i', 0, 0, 0, 0, 0, 0, 0, 'l', 0, 'c', 'c', 'c', 0, 'c', 't'};
  return name.size() < sizeof kFirst && kFirst[name.size()] != 0 && (name[0] | 0x20) == kFirst[name.size()];
}

// Whether DetectProtocolRequest needs the HTTP version: a POST, PUT or
// PATCH without a body length (rare, so only those ask the host for it).
bool NeedsVersion(const RequestFacts& facts);

// Where a request-shape hit's fragment lies.
enum class ShapePart : uint8_t { kMethod, kTarget, kHeader };
struct RequestShapeResult {
  ProtocolResult result;
  ShapePart part = ShapePart::kMethod;
  std::string_view header;  // kHeader: the header's name
  std::string_view text;    // the text the fragment's offsets refer to
};

// The request's shape (level 2 unless said):
//   "method"             a method that is no registered HTTP or WebDAV
//                        method (case counts: "get" is none), non-token
//                        bytes, or TRACE/TRACK (they echo the request,
//                        cookies included, to a script: cross-site tracing)
//   "method-policy"      (level 3) any method but GET, HEAD, POST, OPTIONS
//                        and those the site's own policy allows
//   "proxy-request"      CONNECT, an authority-form target (host:port), an
//                        absolute-form target naming another host than the
//                        Host header (level 3: any absolute form): a web
//                        site asked to act as a proxy
//   "body-on-get"        GET or HEAD with a body (Content-Length above 0 or
//                        chunked): the front end and the back end disagree
//                        on where the next request starts
//   "body-unframed"      a POST, PUT or PATCH in HTTP/1.0 with neither
//                        Content-Length nor Transfer-Encoding: the body runs
//                        to the connection's end
//   "body-without-type"  (level 3) a body without Content-Type
//   "charset"            a body whose Content-Type names a charset outside
//                        the usual web set
//   "webdav-header"      If or Lock-Token on a method that is not WebDAV's,
//                        Content-Range on one that sends no body
//   "content-encoding"   Content-Encoding on a request without a body (level
//                        3: with a body too, which no detector can read)
RequestShapeResult DetectProtocolRequest(const RequestFacts& facts, int level);

}  // namespace nb::detect
