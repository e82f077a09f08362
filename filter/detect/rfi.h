// Remote file inclusion detection: reads URLs in the input the way an
// include or file open would fetch them, and flags the ones that name code
// to run rather than a page to link: an address instead of a host name, a
// script or text file the application is meant to append ".php" to, the
// trailing "?", "#" and NUL tricks that cut that suffix off, and the
// data:, expect:// and UNC forms that carry or run code themselves. A URL
// in a website field (https://example.org/) or a link to an image passes.
//
// Pure and allocation-free: one pass over the input, fixed buffers, no
// recursion.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using RfiResult = DetectResult;

// Rules (RfiResult::rule):
//   "ip-host"      an http(s)/ftp URL whose host is an IP address (dotted,
//                  decimal, hex or bracketed IPv6)
//   "suffix-cut"   a URL whose path names a file, ending in "?", "??", "#"
//                  or a NUL (raw or %00) that cuts off what the application
//                  appends
//   "code-url"     the whole value is a URL of a script or text file to
//                  include: .txt, .inc, .sh, ... or a PHP/JSP/ASP page with
//                  a query
//   "data-code"    a data: URL (or PHP's data:// wrapper) that carries PHP
//                  code, plain or base64
//   "expect"       PHP's expect:// wrapper: runs a command
//   "unc-path"     the whole value is a Windows network path \\host\share
// `level` is the family's sensitivity: 1 leaves out "code-url", 2 reads as
// described, 3 reads "code-url" for a URL anywhere in the value.
RfiResult DetectRfi(std::string_view input, int level = 2);

// A value read with the name of the parameter (or JSON key path) that
// carries it, and the Host the request was sent to:
//   "include-url"  the name says the application includes or reads what it
//                  names (path, dir, root, include, inc, require, file, page,
//                  template, module, conf, ...: _CONF[path],
//                  mosConfig_absolute_path) and the value is a URL of any
//                  scheme that fetches or carries content (http, https, ftp,
//                  ftps, file, data, php, phar, zip, ...)
//   "offsite-url"  (sensitivity 3) a http(s)/ftp(s) URL anywhere in the
//                  value whose host is not `host` (port and case ignored);
//                  nothing when `host` is empty
// What DetectRfi reads of the value alone is not read again here.
RfiResult DetectRfiParameter(std::string_view name, std::string_view value, std::string_view host,
                             int level = 2);

}  // namespace nb::detect
