/*
 * Turns request paths into the form the host serves, both decoded and as sent. NormalizePath and
 * NormalizeRawPath run the same NormalizeSegments walk and differ only in how a segment is judged
 * a dot segment: by its exact text, or by DotSegment, which also reads %2e escapes.
 * NormalizeRawPath decodes the input only to refuse what PercentDecodePath refuses, then
 * normalises the undecoded text.
 */
#include "common/url_path.h"

#include "common/text_util.h"

namespace nb {

namespace {

// One walk for both forms, so the decoded and the raw normalisation cannot
// drift apart: `dot` classifies a segment as 0 (a name), 1 (".") or 2 ("..").
template <class DotKind>
int NormalizeSegments(std::string_view in, std::string* out, DotKind dot) {
  out->clear();
  // The path must begin with a separator; an empty path or "a/b" gives 0 with `out` left empty.
  if (in.empty() || (in[0] != '/' && in[0] != '\\')) return 0;
  std::string segs;  // built as "/a/b"
  size_t i = 0;
  bool trailing = false;
  while (i < in.size()) {
    while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
    size_t start = i;
    while (i < in.size() && in[i] != '/' && in[i] != '\\') ++i;
    std::string_view seg = in.substr(start, i - start);
    const int kind = seg.empty() ? 0 : dot(seg);
    if (seg.empty() || kind == 1) {
      if (kind == 1) trailing = true;
      continue;
    }
    if (kind == 2) {
      if (segs.empty()) return 0;
      // A non-empty segs always begins with '/', so rfind finds one and this drops the last
      // segment: "/a/b" becomes "/a".
      segs.resize(segs.rfind('/'));
      trailing = true;
      continue;
    }
    segs.push_back('/');
    segs.append(seg);
    trailing = false;
  }
  // "/a/b/../c/" gives "/a/c/", and "/a/." gives "/a/".
  if (in.back() == '/' || in.back() == '\\') trailing = true;
  *out = segs.empty() ? "/" : segs;
  if (trailing && out->back() != '/') out->push_back('/');
  return 1;
}

}  // namespace

int PercentDecodePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end gives 0.
      if (i + 2 >= in.size()) return 0;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return 0;
      char d = static_cast<char>(hi * 16 + lo);
      if (d == '\0' || d == '/' || d == '\\') return -1;
      out->push_back(d);
      i += 2;
    } else {
      if (c == '\0') return 0;
      out->push_back(c);
    }
  }
  return 1;
}

int NormalizePath(std::string_view in, std::string* out) {
  return NormalizeSegments(in, out, [](std::string_view seg) { return seg == "." ? 1 : seg == ".." ? 2 : 0; });
}

int DotSegment(std::string_view seg) {
  int dots = 0;
  size_t i = 0;
  while (i < seg.size()) {
    if (seg[i] == '.') {
      ++i;
    } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
    // A third dot makes an ordinary name, so "..." and ".%2e." give 0.
    if (++dots > 2) return 0;
  }
  return dots;
}

int NormalizeRawPath(std::string_view in, std::string* out) {
  // Whatever the host refuses to decode is refused here too, also inside a
  // segment that a ".." would remove.
  std::string decoded;
  if (PercentDecodePath(in, &decoded) != 1) {
    out->clear();
    return 0;
  }
  return NormalizeSegments(in, out, DotSegment);
}

}  // namespace nb
