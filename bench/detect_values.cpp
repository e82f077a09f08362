// Runs the attack detectors over inputs read from stdin, one a line, each
// hex-encoded (so an input may hold any byte), and prints one line each
// with a column a detector: "<sqli> <xss> <cmdi> <traversal> <rfi> <code>
// <protocol> <ldap> <scanner> <session>", each the rule that fired or "-".
// bench/detect_corpus.py
// feeds it. A line is
//   <hex>                   a value decoded once: every detector, on the value
//                           as the input layer decodes it further (sensitivity 2:
//                           percent-decoding until stable, overlong and fullwidth
//                           forms) and on each of its further readings
//   v <hex>                 the same
//   x <hex>                 an XML body: every detector on each value WalkXml hands on
//   f <hex>                 the name of an uploaded file: as a value, and the
//                           upload rule (DetectScriptUpload) in the code column
//   n <hex>                 a parameter or cookie name: as a value, and
//                           DetectBreakInName in the protocol column
//   c <hex>                 a cookie value: the same, as a cookie
//   p <hex>                 the decoded path: as a value, DetectProtocolPath
//                           in the protocol column
//   r <hex>                 raw text before decoding: DetectProtocolRaw
//   h <hex name> <hex value> a header as received: DetectProtocolHeader, and
//                           the scanner signatures of its name (and of the
//                           value of a User-Agent)
//   m <hex name> <hex value> a multipart part's header: as the filter reads it
//   k <hex name> <hex value> a decoded parameter with its name: the reading by
//                           name (DetectRfiParameter) in the rfi column
//   a <hex>                 the path, decoded: the scanner's probe paths
//   s <hex path> <hex query> <hex host> <hex referer>
//                           the session check
//   q <hex method> <hex target> <hex version> <hex header block>
//                           the request's shape: DetectProtocolRequest over
//                           the facts of every "Name: value" line of the block
// ("-" stands for an empty field.)
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "filter/detect/cmdi.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/input.h"
#include "filter/detect/ldap.h"
#include "filter/detect/protocol.h"
#include "filter/detect/rfi.h"
#include "filter/detect/scanner.h"
#include "filter/detect/session.h"
#include "filter/detect/sqli.h"
#include "filter/detect/text.h"
#include "filter/detect/traversal.h"
#include "filter/detect/xss.h"

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Unhex(std::string_view hex, std::string* out) {
  out->clear();
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = Nibble(hex[i]);
    const int lo = Nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
}

bool IsUserAgent(std::string_view name) {
  constexpr std::string_view kName = "user-agent";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

std::string Rule(const nb::detect::DetectResult& r) {
  return r.detected ? std::string(r.rule) : "-";
}

constexpr int kColumns = 10;
constexpr int kRfi = 4;
constexpr int kProtocol = 6;
constexpr int kScanner = 8;
constexpr int kSession = 9;

// The first rule each detector flags, over every text judged.
struct Columns {
  std::string rule[kColumns] = {"-", "-", "-", "-", "-", "-", "-", "-", "-", "-"};

  void Judge(std::string_view v) {
    const nb::detect::SqliResult s = nb::detect::DetectSqli(v);
    const nb::detect::XssResult x = nb::detect::DetectXss(v);
    const std::string now[kColumns] = {s.detected ? std::string(s.rule) : "-",
                                       x.detected ? std::string(x.name) : "-",
                                       Rule(nb::detect::DetectCmdi(v)),
                                       Rule(nb::detect::DetectTraversal(v)),
                                       Rule(nb::detect::DetectRfi(v)),
                                       Rule(nb::detect::DetectCodeInjection(v)),
                                       Rule(nb::detect::DetectProtocol(v)),
                                       Rule(nb::detect::DetectLdap(v)),
                                       "-",
                                       "-"};
    for (int i = 0; i < kColumns; ++i) {
      if (rule[i] == "-") rule[i] = now[i];
    }
  }

  // The value and its further readings, as the filter's check reads them.
  void JudgeReadings(std::string_view v) {
    Judge(v);
    std::vector<char> buf(v.size() + 1);
    const uint32_t readings = nb::detect::ReadingsOf(v);
    for (uint32_t bit = 1; bit <= readings; bit <<= 1) {
      std::string_view read;
      if ((readings & bit) != 0 && nb::detect::ReadAs(bit, v, buf, &read)) Judge(read);
    }
  }

  void Print() const {
    for (int i = 0; i < kColumns; ++i) std::printf(i == 0 ? "%s" : " %s", rule[i].c_str());
    std::printf("\n");
  }
};

struct XmlSink final : nb::detect::InputSink {
  Columns* out = nullptr;
  bool Take(const nb::detect::Input& in) override {
    out->JudgeReadings(in.value);
    return true;
  }
};

}  // namespace

int main() {
  std::string line;
  std::string value;
  std::string name;
  std::vector<char> decoded;
  while (std::getline(std::cin, line)) {
    std::string_view rest(line);
    char kind = 'v';
    if (rest.size() >= 2 && rest[1] == ' ') {
      kind = rest[0];
      rest.remove_prefix(2);
    }
    if (kind == 'r' || kind == 'a') {
      Unhex(rest, &value);
      Columns cols;
      if (kind == 'r') cols.rule[kProtocol] = Rule(nb::detect::DetectProtocolRaw(value));
      if (kind == 'a') cols.rule[kScanner] = Rule(nb::detect::DetectScannerPath(value));
      cols.Print();
      continue;
    }
    if (kind == 'k') {
      const size_t space = rest.find(' ');
      Unhex(rest.substr(0, space), &name);
      Unhex(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1), &value);
      decoded.resize(value.size() + 1);
      const std::string_view v = nb::detect::DecodeValue(
          value, nb::detect::kDecodePercent | nb::detect::kDecodeRepeat | nb::detect::kDecodeFold, decoded);
      Columns cols;
      cols.rule[kRfi] = Rule(nb::detect::DetectRfiParameter(name, v, {}));
      cols.Print();
      continue;
    }
    if (kind == 'h' || kind == 'm') {
      const size_t space = rest.find(' ');
      Unhex(rest.substr(0, space), &name);
      Unhex(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1), &value);
      Columns cols;
      const bool part_type = kind == 'm' && name.size() == 12 && nb::detect::text::HasAt(name, 0, "content-type");
      cols.rule[kProtocol] = Rule(part_type ? nb::detect::DetectContentType(value, 2, true)
                                            : nb::detect::DetectProtocolHeader(name, value));
      if (kind == 'h') {
        nb::detect::ScannerResult sr = nb::detect::DetectScannerHeader(name);
        if (!sr.detected && IsUserAgent(name)) sr = nb::detect::DetectScannerAgent(value);
        cols.rule[kScanner] = Rule(sr);
      }
      cols.Print();
      continue;
    }
    if (kind == 's') {
      std::string field[4];
      std::string_view fields = rest;
      for (std::string& f : field) {
        const size_t space = fields.find(' ');
        const std::string_view hex = fields.substr(0, space);
        if (hex != "-") Unhex(hex, &f);
        fields = space == std::string_view::npos ? std::string_view{} : fields.substr(space + 1);
      }
      Columns cols;
      const nb::detect::SessionResult sr =
          nb::detect::DetectSessionFixation({field[0], field[1], field[2], field[3]});
      cols.rule[kSession] = sr.hit.detected ? std::string(sr.hit.rule) : "-";
      cols.Print();
      continue;
    }
    if (kind == 'q') {
      std::string parts[4];
      for (std::string& part : parts) {
        const size_t space = rest.find(' ');
        Unhex(rest.substr(0, space), &part);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      }
      nb::detect::RequestFacts facts;
      facts.method = parts[0];
      facts.target = parts[1];
      facts.version = parts[2];
      std::string_view block = parts[3];
      while (!block.empty()) {
        const size_t nl = std::min(block.find("\r\n"), block.size());
        const std::string_view header = block.substr(0, nl);
        block.remove_prefix(std::min(nl + 2, block.size()));
        const size_t colon = header.find(':');
        if (colon != std::string_view::npos) {
          nb::detect::NoteRequestHeader(header.substr(0, colon), header.substr(colon + 1), &facts);
        }
      }
      Columns cols;
      cols.rule[kProtocol] = Rule(nb::detect::DetectProtocolRequest(facts, 2).result);
      cols.Print();
      continue;
    }
    Unhex(rest, &value);
    decoded.resize(value.size() + 1);
    Columns cols;
    if (kind == 'f') cols.rule[5] = Rule(nb::detect::DetectScriptUpload(value));
    if (kind == 'x') {
      XmlSink sink;
      sink.out = &cols;
      nb::detect::WalkScratch s{};
      s.value = decoded;
      if (nb::detect::WalkXml(value, nb::detect::kDecodeFold, &s, &sink) == nb::detect::kWalkMalformed) {
        cols.JudgeReadings(value);
      }
    } else {
      // The protocol detector reads the value as decoded once (invalid and
      // leftover escapes are what it looks for); the others as the input
      // layer hands it on.
      const std::string_view v = nb::detect::DecodeValue(
          value, nb::detect::kDecodePercent | nb::detect::kDecodeRepeat | nb::detect::kDecodeFold, decoded);
      cols.JudgeReadings(v);
      cols.rule[6] = Rule(nb::detect::DetectProtocol(value));
      if (cols.rule[6] == "-" && (kind == 'n' || kind == 'c')) {
        cols.rule[6] = Rule(nb::detect::DetectBreakInName(v, kind == 'c'));
      }
      if (cols.rule[6] == "-" && kind == 'p') cols.rule[6] = Rule(nb::detect::DetectProtocolPath(v));
    }
    cols.Print();
  }
  return 0;
}
