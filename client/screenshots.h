// The screenshot walk: logs in to a running service as an administrator,
// walks every node of the tree and every page and dialog in each of the
// three languages and writes one PNG per window and language.
#pragma once

#include <cstdint>
#include <string>

namespace nb::client {

struct ScreenshotOptions {
  std::string dir;
  std::string server;  // "HOST:PORT" (or "HOST")
  std::string user;
  std::string password;
};

// Writes the pictures into `o.dir` and prints how many. Returns the exit
// status: 0, or 1 when the login or a window failed.
int RunScreenshots(const ScreenshotOptions& o);

}  // namespace nb::client
