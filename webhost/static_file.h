// Finding the file for a URL under a site's root without letting the URL, or a
// symbolic link inside the root, lead outside of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace nb::web {

struct StaticTarget {
  unsigned status = 0;     // 200 found; 301 directory without '/'; 403; 404
  UniqueFd fd;             // open file when status is 200
  uint64_t size = 0;
  time_t mtime = 0;
  std::string path;        // root-relative path of the file that was opened
};

// Opens the file for `rel_path` (a normalised URL path starting with '/') under
// the directory `root` (host path). Directories are answered with their first
// existing default document. Symbolic links are followed only while they stay
// under the root. Never fails in another way than by its status.
// `root_fd` is an open descriptor of `root` (or -1 to open it here).
StaticTarget OpenStatic(int root_fd, const std::string& root, std::string_view rel_path,
                        const std::vector<std::string>& default_docs);

}  // namespace nb::web
