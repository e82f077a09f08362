// Every platform layer resolves its files under one machine root so that a
// test (or a second installation) can run in its own directory tree without
// touching the real system. The mapping from the system's Windows-style paths
// to their Linux forms lives here and nowhere else; docs/paths.md lists it.
#pragma once

#include <sys/types.h>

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
// Root's folders (root:root, never group- or other-writable on an install run
// as root): what root writes and later trusts lives only here.
std::string ServiceRunDir();       // <root>/run/nbwss3 (also the network module's port file)
std::string ServiceStateDir();     // <root>/run/nbwss3/services: pid files, control endpoints
std::string ProductLogDir();       // <root>/var/log/nbwss3: root's debug channel, service logs
// The debug channel of the calling identity, chosen by the effective uid:
// uid 0 writes <root>/var/log/nbwss3/debug.log, any other uid N writes
// <root>/var/log/nbwss3/uid-N/debug.log (its own folder, which a root parent
// such as the web host creates for its worker user).
std::string DebugChannelPath();
std::string DebugChannelPathFor(uid_t uid);
std::string DebugChannelDirFor(uid_t uid);  // the folder of that file
inline constexpr std::string_view kDefaultInstallDir = "/opt/NBWSS3/";  // root-relative

// Creates every missing directory of a host path (like mkdir -p). Returns 1 or 0.
int MakeDirs(const std::string& host_dir, unsigned mode = 0755);

// Creates a folder root writes and trusts (parents as MakeDirs). Run as root,
// the folder itself is checked through a descriptor that does not follow
// links: another owner is replaced by root:root and group/other write bits
// are removed (site 6541, reported: such a folder was open to another user),
// a symbolic link in its place is removed and a real folder made (6542); a
// non-folder in its place fails (6543). Not run as root: only created (an
// unprivileged installation owns everything itself). 1 or 0.
int MakeRootDir(const std::string& host_dir);

// Creates a folder that belongs to another identity (the web host's worker
// user) from a process running as root: the folder is made when missing and
// given uid:gid and `mode` through a descriptor that does not follow links, so
// a link planted in its place is never followed (refused, 6544). Not run as
// root: only created. 1 or 0.
int MakeOwnedDir(const std::string& host_dir, uid_t uid, gid_t gid, unsigned mode);

}  // namespace nb
