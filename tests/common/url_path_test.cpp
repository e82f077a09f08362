// The raw-form normalisation the filter judges exemptions by, pinned to the
// host's own decoding and normalising (the host serves by those; their own
// table is in tests/webhost/units_test.cpp).
#include "common/url_path.h"

#include <string>

#include <gtest/gtest.h>

namespace nb {
namespace {

TEST(UrlPath, RawFormResolvesWhatTheHostResolvesAndKeepsOtherEscapes) {
  struct Case {
    const char* in;
    const char* raw;  // NormalizeRawPath's result; null: refused
  } cases[] = {
      {"/WebResource.axd", "/WebResource.axd"},
      {"/a%20b/c", "/a%20b/c"},  // escapes of ordinary bytes stay
      {"/WebResource.axd/../.env", "/.env"},
      {"/WebResource.axd/%2e%2e/.env", "/.env"},
      {"/WebResource.axd/%2E%2e/.env", "/.env"},
      {"/WebResource.axd/.%2E/.env", "/.env"},
      {"/WebResource.axd/%2e/x", "/WebResource.axd/x"},
      {"/WebResource.axd\\..\\.env", "/.env"},
      {"/WebResource.axd//..//.env", "/.env"},
      {"/WebResource.axd;/../.env", "/.env"},
      {"/WebResource.axd/..;/.env", "/WebResource.axd/..;/.env"},  // a name to this host
      {"/WebResource.axd/%2e%2e%2e/x", "/WebResource.axd/%2e%2e%2e/x"},  // "..." is a name
      {"/WebResource.axd/%252e%252e/x", "/WebResource.axd/%252e%252e/x"},  // decoded once only
      {"/a/%2e%2e/", "/"},
      {"/a/b/%2e", "/a/b/"},
      {"/x/../WebResource.axd", "/WebResource.axd"},
      {"/WebResource.axd%2f..%2f.env", nullptr},
      {"/WebResource.axd/..%5c.env", nullptr},
      {"/a/%2e%2e/%2e%2e/x", nullptr},  // above the root
      {"/a%zz/../b", nullptr},           // the host refuses the whole path
      {"a/b", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    std::string raw;
    ASSERT_EQ(NormalizeRawPath(k.in, &raw), k.raw != nullptr ? 1 : 0);
    // Whatever the host would do with the path, the raw form leads to it.
    std::string decoded;
    std::string host;
    const bool host_serves = PercentDecodePath(k.in, &decoded) == 1 && NormalizePath(decoded, &host) == 1;
    EXPECT_EQ(host_serves, k.raw != nullptr);
    if (k.raw == nullptr) continue;
    EXPECT_EQ(raw, k.raw);
    std::string raw_decoded;
    ASSERT_EQ(PercentDecodePath(raw, &raw_decoded), 1);
    EXPECT_EQ(raw_decoded, host);
  }
}

TEST(UrlPath, DotSegments) {
  struct Case {
    const char* seg;
    int kind;
  } cases[] = {
      {".", 1},     {"%2e", 1},   {"%2E", 1},  {"..", 2},  {".%2e", 2}, {"%2E%2e", 2}, {"...", 0},
      {"%2e%2e.", 0}, {"%2", 0},  {"%2f", 0},  {"..;", 0}, {"", 0},     {"a.", 0},     {"%252e", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(DotSegment(k.seg), k.kind) << k.seg;
}

}  // namespace
}  // namespace nb
