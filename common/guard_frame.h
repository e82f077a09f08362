// A per-thread fault guard: a stretch of code run under RunGuarded turns a
// SIGSEGV, SIGBUS or SIGFPE raised inside it into its failure path instead of
// the end of the process. Entry points of the shared modules (the web host
// calls them with its own threads) wrap their bodies in it:
//
//   extern "C" int FilterEntry(Request* r) noexcept {
//     return nb::RunGuarded(1, true, [&] { return FilterEntryBody(r); }, kFilterFailed);
//   }
//
// How it works: the handler runs on a per-thread alternate signal stack (so a
// stack overflow is caught too), records the faulting context in the thread's
// innermost frame and jumps back (siglongjmp) to where RunGuarded started.
// RunGuarded then writes the register dump when asked and returns
// `failure_result`. A fault while that recovery runs writes
// "SEH内/安全地址也发生了异常..." to the debug channel and ends the process the
// normal way (the signal's default action). Faults outside guarded stretches,
// and signals sent by kill(), go on to whatever handler was there before.
//
// CAUTION: the jump back skips every frame between the fault and RunGuarded
// without running destructors. A guarded body must not own resources
// (heap memory, locks, descriptors in RAII owners) across a point that can
// fault, or they leak (a held lock stays held). Keep guarded bodies thin:
// hand plain pointers to code whose own objects live outside the stretch.
// The dump layout and register mapping are in docs/diagnostics.md.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace nb {

// What the handler saw; registers in the dump's order.
// No member initialisers: a frame is built on every guarded call and its
// fault record is only written (zeroed first) when a fault happens.
struct GuardFault {
  uint32_t exception_code;   // Windows-style code mapped from the signal
  uint32_t exception_flags;  // always 0: these faults are continuable
  uint64_t regs[10];         // EAX EBX ECX EDX ESI EDI EBP ESP FLAG EIP slots
};

// One guarded stretch. Lives on the guarded function's stack; GuardEnter
// sets its header, the handler fills `fault` (zeroed first) before any
// reader looks at it.
struct GuardFrame {
  GuardFrame* link;         // the thread's previous (outer) frame
  uint32_t entry_count;     // handler entries; non-zero = fault during recovery
  uint32_t user_code;       // printed as UserDefCode
  uint32_t dump;            // non-zero = write a register dump
  uint32_t spare;
  sigjmp_buf resume;        // resume point: saved stack, frame pointer, signal mask
  GuardFault fault;
};

// Links `frame` as the thread's innermost frame (installs the handlers once
// per process and the alternate stack once per thread).
void GuardEnter(GuardFrame* frame, uint32_t user_code, bool dump) noexcept;
// Unlinks `frame` after its stretch ended normally.
void GuardLeave(GuardFrame* frame) noexcept;
// Runs after a fault jumped back: writes the dump (debug channel; and, only
// when "/__nmb_seh_dbg.txt" exists under the machine root, appended there as
// a mode-5 report) and unlinks `frame`.
void GuardRecover(GuardFrame* frame) noexcept;

// Formats the dump text of `frame` into buf (64 KB is ample). Returns its length.
size_t FormatGuardDump(const GuardFrame& frame, char* buf, size_t cap) noexcept;

// Test hook: called inside the recovery, before the dump is written.
void SetGuardRecoveryHookForTest(void (*hook)()) noexcept;

// Runs `body` (returning int) under a guard frame with `user_code` and the
// dump flag; returns what body returns, or `failure_result` after a fault.
// `body` must not throw: RunGuarded is noexcept, so an exception ends the
// process (it would otherwise leave a dead frame linked).
template <class F>
int RunGuarded(uint32_t user_code, bool dump, F&& body, int failure_result) noexcept {
  GuardFrame frame;
  // Read back after the jump: kept in memory, not in a register the jump
  // may have clobbered.
  volatile int failure = failure_result;
  GuardEnter(&frame, user_code, dump);
  // The signal mask is not saved (that would cost a system call on every
  // guarded entry); the recovery unblocks the fault signals instead.
  if (sigsetjmp(frame.resume, 0) != 0) {
    GuardRecover(&frame);
    return failure;
  }
  const int result = static_cast<int>(body());
  GuardLeave(&frame);
  return result;
}

}  // namespace nb
