// Path traversal and local file inclusion detection: reads the input as a
// file path the application might open, with every spelling of a dot and a
// separator that survives decoding (%2e, %c0%af, overlong UTF-8 bytes,
// fullwidth forms, / and \ alike), and flags paths that climb out of the
// directory they were meant for, name files no parameter should name, or
// use a stream wrapper that reads local files.
//
// Pure and allocation-free: one pass over the input, fixed tables, no
// recursion.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using TraversalResult = DetectResult;

// Rules (TraversalResult::rule):
//   "climb"           ../ or ..\ segments that climb: at the start of the
//                     value, two in a path, three anywhere
//   "encoded-climb"   a climb spelled with %-escapes, overlong UTF-8 or
//                     fullwidth dots and slashes that survived decoding
//   "sensitive-file"  a system, credential or server configuration file
//                     named as a path: /etc/passwd, c:\boot.ini,
//                     WEB-INF/web.xml, /proc/self/environ, .htaccess
//   "wrapper"         php://, file:, phar://, zip://, glob:// and other
//                     wrappers that open local files
// `level` is the family's sensitivity: 1 wants climbs of two levels from
// the start of the value or three anywhere and sensitive names after a
// separator; 2 reads as described; 3 flags any climb (one ../ in prose or
// inside a path) and sensitive names after a blank or quote as well.
TraversalResult DetectTraversal(std::string_view input, int level = 2);

}  // namespace nb::detect
