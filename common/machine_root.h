// Every platform layer resolves its files under one machine root so that a
// test (or a second installation) can run in its own directory tree without
// touching the real system. The mapping from the system's Windows-style paths
// to their Linux forms lives here and nowhere else; docs/paths.md lists it.
#pragma once

#include <string>
#include <string_view>

namespace nb {

// The machine root: env NBWSS3_ROOT, default "/". Always ends in '/'.
// Read on every call (cheap) so a test may point a process at a fresh root.
std::string MachineRoot();

// Turns a path in the system's own form into its Linux form as seen from
// inside the machine root: backslashes become slashes, a drive prefix "C:"
// (any letter, any case) becomes the root "/", and the Program Files install
// folder "C:\Program Files\NBWSS3\" becomes "/opt/NBWSS3/". A path already in
// Linux form is returned unchanged. Relative paths stay relative.
std::string ToLinuxPath(std::string_view path);

// The host path of a root-relative absolute path: MachineRoot() + path without
// its leading '/'. Windows forms are converted first (ToLinuxPath). A relative
// path is returned as given (relative to the process's working directory).
std::string HostPath(std::string_view path);

// Well-known places under the machine root (host paths, no trailing slash
// unless stated).
std::string RegistryDbPath();      // <root>/var/lib/nbwss3/registry.db
std::string MetabaseDbPath();      // <root>/var/lib/nbwss3/metabase.db
std::string SharedMemoryDir();     // <root>/dev/shm/Nimbrel_Internal_PNS
std::string ServiceRunDir();       // <root>/run/nbwss3
std::string DebugChannelPath();    // <root>/var/log/nbwss3/debug.log
inline constexpr std::string_view kDefaultInstallDir = "/opt/NBWSS3/";  // root-relative

// Creates every missing directory of a host path (like mkdir -p). Returns 1 or 0.
int MakeDirs(const std::string& host_dir, unsigned mode = 0755);

}  // namespace nb
