// Runs the attack detectors over inputs read from stdin, one a line, each
// hex-encoded (so an input may hold any byte), and prints one line each
// with a column a detector: "<sqli> <xss> <cmdi> <traversal> <rfi> <code>
// <protocol>", each the rule that fired or "-". bench/detect_corpus.py
// feeds it. A line is
//   <hex>                   a decoded value: every detector
//   v <hex>                 the same
//   r <hex>                 raw text before decoding: DetectProtocolRaw
//   h <hex name> <hex value> a header as received: DetectProtocolHeader
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "filter/detect/cmdi.h"
#include "filter/detect/code_injection.h"
#include "filter/detect/protocol.h"
#include "filter/detect/rfi.h"
#include "filter/detect/sqli.h"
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

std::string Rule(const nb::detect::DetectResult& r) {
  return r.detected ? std::string(r.rule) : "-";
}

}  // namespace

int main() {
  std::string line;
  std::string value;
  std::string name;
  while (std::getline(std::cin, line)) {
    std::string_view rest(line);
    char kind = 'v';
    if (rest.size() >= 2 && rest[1] == ' ') {
      kind = rest[0];
      rest.remove_prefix(2);
    }
    if (kind == 'r') {
      Unhex(rest, &value);
      std::printf("- - - - - - %s\n", Rule(nb::detect::DetectProtocolRaw(value)).c_str());
      continue;
    }
    if (kind == 'h') {
      const size_t space = rest.find(' ');
      Unhex(rest.substr(0, space), &name);
      Unhex(space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1), &value);
      std::printf("- - - - - - %s\n", Rule(nb::detect::DetectProtocolHeader(name, value)).c_str());
      continue;
    }
    Unhex(rest, &value);
    const nb::detect::SqliResult s = nb::detect::DetectSqli(value);
    const nb::detect::XssResult x = nb::detect::DetectXss(value);
    std::printf("%s %s %s %s %s %s %s\n", s.detected ? std::string(s.rule).c_str() : "-",
                x.detected ? std::string(x.name).c_str() : "-",
                Rule(nb::detect::DetectCmdi(value)).c_str(),
                Rule(nb::detect::DetectTraversal(value)).c_str(),
                Rule(nb::detect::DetectRfi(value)).c_str(),
                Rule(nb::detect::DetectCodeInjection(value)).c_str(),
                Rule(nb::detect::DetectProtocol(value)).c_str());
  }
  return 0;
}
