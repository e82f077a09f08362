// What every command-line program of the product does with its arguments
// before its own work: "--help" (or "-h") prints the usage on standard output
// and exits 0, "--version" prints the product version and exits 0, and a
// usage error names the argument it cannot use, prints the usage on standard
// error and exits 2. A program checks its whole command line before it
// touches anything, so an argument it does not know never has side effects.
#pragma once

#include <string_view>

namespace nb {

// Exit status of a usage error.
inline constexpr int kUsageExit = 2;

// The product version, from the build's project version (one place).
const char* ProductVersion();

struct ToolUsage {
  const char* name;   // program name as typed, e.g. "nbreg"
  const char* usage;  // full usage text, ending in '\n'
};

// The exit status after printing the usage (`arg` is "--help" or "-h") or the
// version (`arg` is "--version") on standard output: 0, or 1 when standard
// output could not be written. -1 when `arg` is neither.
int HelpOrVersion(const ToolUsage& tool, std::string_view arg);

// The usual first step: HelpOrVersion on argv[1] when there is one. -1 when
// the program goes on, else its exit status.
int HelpOrVersionFirst(const ToolUsage& tool, int argc, char** argv);

// Prints "<name>: <problem>: <arg>" (without ": <arg>" when `arg` is empty)
// and the usage on standard error. Returns kUsageExit.
int UsageError(const ToolUsage& tool, std::string_view problem, std::string_view arg = {});

}  // namespace nb
