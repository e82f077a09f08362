// Runs the attack detectors over values read from stdin, one a line, each
// hex-encoded (so a value may hold any byte), and prints one line each:
// "<sqli rule or -> <xss rule or ->". bench/detect_corpus.py feeds it.
#include <cstdio>
#include <iostream>
#include <string>

#include "filter/detect/sqli.h"
#include "filter/detect/xss.h"

namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main() {
  std::string line;
  std::string value;
  while (std::getline(std::cin, line)) {
    value.clear();
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const int hi = Nibble(line[i]);
      const int lo = Nibble(line[i + 1]);
      if (hi < 0 || lo < 0) break;
      value.push_back(static_cast<char>(hi * 16 + lo));
    }
    const nb::detect::SqliResult s = nb::detect::DetectSqli(value);
    const nb::detect::XssResult x = nb::detect::DetectXss(value);
    const std::string srule = s.detected ? std::string(s.rule) : "-";
    const std::string xrule = x.detected ? std::string(x.name) : "-";
    std::printf("%s %s\n", srule.c_str(), xrule.c_str());
  }
  return 0;
}
