// Process and file routines shared by Setup, Uninstall and the service:
// unique temporary files and starting programs. (Services: service_control.h.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nb {

// The current time as a Windows file time (100 ns units since 1601-01-01 UTC).
uint64_t CurrentFileTime();

// Makes an empty file with a name of its own in the existing host directory
// `host_dir` ('/' added when missing): "%08x%08x.tmp" from the current file
// time (high half, then low half). The file is created only when the name is
// free (O_EXCL, mode 0600); when it is taken the routine waits 100 ms and tries
// with a new time, at most 100 times. `clock` replaces CurrentFileTime (tests).
// Returns 1 and the file's full path in `*path`, or 0 (reported).
int MakeUniqueTempFile(const std::string& host_dir, std::string* path,
                       uint64_t (*clock)() = nullptr);

// Starts a program and does not wait for it. `program` is a path (resolved
// under the machine root) or a bare name looked up in <root>/usr/bin, then
// <root>/bin. `args` is the argument text after the program name, split at
// blanks; double quotes group blanks into one argument ("" inside quotes
// stands for one quote). The child keeps this process's environment and is
// reaped by a detached thread so it leaves no zombie. Returns 1 (and the pid
// in `*pid` when not null) or 0 (reported).
int RunProgram(const char* program, const char* args, pid_t* pid = nullptr);

// Starts a program as RunProgram does and waits for it at most `wait_ms`.
// 1 when it ended in time (`*exit_status`: its exit status, 128 + the signal
// when a signal ended it), 2 when it was still running at the end of the
// wait (it goes on and is reaped later), 0 when it could not be started
// (reported).
int RunProgramWait(const char* program, const char* args, uint32_t wait_ms, int* exit_status);

// The explicit opt-in of an installation to restarting and powering off the
// machine on a management client's request (7008, 7009) and by
// `nbiisreset /reboot`: the DWORD AllowMachinePower = 1 under the product
// root (kProductKey). The default tree lacks it and no test root ever has it
// unless the test writes it; Setup writes it only when the administrator asks
// for it.
inline constexpr char kMachinePowerValue[] = "AllowMachinePower";
// 1 when the opt-in is there; else 0 and `*why` says what is missing.
int MachinePowerAllowed(std::string* why);

// Splits an argument text by the rule of RunProgram (null gives none).
std::vector<std::string> SplitCommandLine(const char* text);

}  // namespace nb
