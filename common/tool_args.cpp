/*
 * Implements the argument handling shared by the command-line programs: HelpOrVersionFirst looks
 * only at argv[1], and -1 from it tells the caller to go on. The version is the NB_VERSION macro,
 * and the build stops when it is not defined.
 */
#include "common/tool_args.h"

#include <cstdio>
#include <string>

#ifndef NB_VERSION
#error "NB_VERSION comes from the project version (common/CMakeLists.txt)"
#endif

namespace nb {

const char* ProductVersion() { return NB_VERSION; }

int HelpOrVersion(const ToolUsage& tool, std::string_view arg) {
  if (arg == "--help" || arg == "-h") {
    std::fputs(tool.usage, stdout);
    // A failed flush means output was lost, so the status becomes 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (arg == "--version") {
    std::printf("%s %s\n", tool.name, ProductVersion());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

int HelpOrVersionFirst(const ToolUsage& tool, int argc, char** argv) {
  return argc > 1 ? HelpOrVersion(tool, argv[1]) : -1;
}

int UsageError(const ToolUsage& tool, std::string_view problem, std::string_view arg) {
  std::string line = std::string(tool.name) + ": " + std::string(problem);
  if (!arg.empty()) line += ": " + std::string(arg);
  std::fprintf(stderr, "%s\n%s", line.c_str(), tool.usage);
  return kUsageExit;
}

}  // namespace nb
