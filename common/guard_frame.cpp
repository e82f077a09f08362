#include "common/guard_frame.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/diag.h"
#include "common/machine_root.h"

namespace nb {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
constexpr size_t kAltStackSize = 64 * 1024;
constexpr const char kDumpFile[] = "/__nmb_seh_dbg.txt";

struct sigaction g_previous[3];
std::once_flag g_install_once;
void (*g_recovery_hook)() = nullptr;

// The thread's guard state, read on every guarded entry: one block so an
// entry resolves one thread-local address, not one per variable. Plain data
// (no constructor or destructor), so access needs no initialisation check,
// and in the initial-exec model (a few bytes of the static TLS reserve that
// a loaded module may use) no call to resolve it either.
struct ThreadGuard {
  GuardFrame* current;  // innermost frame
  bool ready;           // handlers installed and the alternate stack checked
};
thread_local ThreadGuard t_guard __attribute__((tls_model("initial-exec"))) = {nullptr, false};

// The thread's alternate signal stack, made on the first guarded call of the
// thread and released (after switching it off) when the thread ends.
struct AltStack {
  void* memory = nullptr;
  bool checked = false;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off {};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    std::free(memory);
  }
};
thread_local AltStack t_alt_stack;

void EnsureAltStack() {
  if (t_alt_stack.checked) return;
  t_alt_stack.checked = true;
  stack_t current {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = std::malloc(kAltStackSize);
  if (memory == nullptr) {
    ReportError(5100, kReportDebug, nullptr, "sigaltstack");
    return;
  }
  stack_t ss {};
  ss.ss_sp = memory;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ReportError(5101, kReportDebug, nullptr, "sigaltstack");
    std::free(memory);
    return;
  }
  t_alt_stack.memory = memory;
}

int SignalIndex(int sig) {
  for (int i = 0; i < 3; ++i) {
    if (kGuardedSignals[i] == sig) return i;
  }
  return -1;
}

uint32_t ExceptionCodeOf(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      return 0xC0000005;  // access violation
    case SIGBUS:
      return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;  // misalignment / in-page error
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;  // invalid operation
      }
    default:
      return 0;
  }
}

void CaptureRegisters(void* context, uint64_t* regs) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return;
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  const int order[10] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI,
                         REG_RDI, REG_RBP, REG_RSP, REG_EFL, REG_RIP};
  for (int i = 0; i < 10; ++i) regs[i] = static_cast<uint64_t>(g[order[i]]);
#elif defined(__aarch64__)
  const auto& m = uc->uc_mcontext;
  for (int i = 0; i < 6; ++i) regs[i] = m.regs[i];
  regs[6] = m.regs[29];
  regs[7] = m.sp;
  regs[8] = m.pstate;
  regs[9] = m.pc;
#else
  (void)regs;
#endif
}

// Hands a signal we do not recover from to whoever handled it before us; for
// the default action the handler is reset and the signal raised again, which
// ends the process once this handler returns.
void PassOn(int sig, siginfo_t* info, void* context) {
  const int i = SignalIndex(sig);
  const struct sigaction* prev = i >= 0 ? &g_previous[i] : nullptr;
  if (prev != nullptr && (prev->sa_flags & SA_SIGINFO) != 0 && prev->sa_sigaction != nullptr) {
    prev->sa_sigaction(sig, info, context);
    return;
  }
  if (prev != nullptr && prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN &&
      prev->sa_handler != nullptr) {
    prev->sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void Handler(int sig, siginfo_t* info, void* context) {
  GuardFrame* frame = t_guard.current;
  // Only faults raised by the CPU itself are recovered; kill()/raise() and
  // faults outside a guarded stretch go on unchanged.
  if (frame == nullptr || info == nullptr || info->si_code <= 0) {
    PassOn(sig, info, context);
    return;
  }
  if (frame->entry_count++ != 0) {
    DebugOutput("SEH内/安全地址也发生了异常...");
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  frame->fault = GuardFault{};
  frame->fault.exception_code = ExceptionCodeOf(sig, info->si_code);
  CaptureRegisters(context, frame->fault.regs);
  siglongjmp(frame->resume, 1);
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) {
    if (::sigaction(kGuardedSignals[i], &sa, &g_previous[i]) != 0) {
      ReportError(5102, kReportDebug, nullptr, "sigaction");
    }
  }
}

// The first guarded entry of a thread: handlers (once per process) and the
// thread's alternate stack.
__attribute__((noinline)) void PrepareThread(ThreadGuard* guard) {
  std::call_once(g_install_once, InstallHandlers);
  EnsureAltStack();
  guard->ready = true;
}

}  // namespace

void GuardEnter(GuardFrame* frame, uint32_t user_code, bool dump) noexcept {
  // Not the whole frame: the resume point is written by sigsetjmp and the
  // fault record by the handler, before anything reads them. Entry points
  // run this on every call.
  frame->entry_count = 0;
  frame->spare = 0;
  frame->user_code = user_code;
  frame->dump = dump ? 1 : 0;
  ThreadGuard* guard = &t_guard;
  if (!guard->ready) PrepareThread(guard);
  frame->link = guard->current;
  guard->current = frame;
}

void GuardLeave(GuardFrame* frame) noexcept {
  ThreadGuard* guard = &t_guard;
  if (guard->current == frame) guard->current = frame->link;
}

size_t FormatGuardDump(const GuardFrame& frame, char* buf, size_t cap) noexcept {
  if (buf == nullptr || cap == 0) return 0;
  const uint64_t* r = frame.fault.regs;
  // Registers keep the names of the dump's layout; each slot shows the full
  // 64-bit register (at least 8 digits), see docs/diagnostics.md.
  const int n = std::snprintf(
      buf, cap,
      "\r\nUserDefCode=%08x h\r\nExceptionCode=%08x h,ExceptionFlags=%08x h\r\n"
      "EAX=%08llx h,EBX=%08llx h\r\nECX=%08llx h,EDX=%08llx h\r\nESI=%08llx h,EDI=%08llx h\r\n"
      "EBP=%08llx h,ESP=%08llx h\r\nFLAG=%08llx h,EIP=%08llx h\r\n\r\n",
      frame.user_code, frame.fault.exception_code, frame.fault.exception_flags,
      static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]),
      static_cast<unsigned long long>(r[2]), static_cast<unsigned long long>(r[3]),
      static_cast<unsigned long long>(r[4]), static_cast<unsigned long long>(r[5]),
      static_cast<unsigned long long>(r[6]), static_cast<unsigned long long>(r[7]),
      static_cast<unsigned long long>(r[8]), static_cast<unsigned long long>(r[9]));
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void GuardRecover(GuardFrame* frame) noexcept {
  // The handler was left by a jump that restores no signal mask, so the
  // signal being handled is still blocked in this thread; a later fault of
  // the same kind would otherwise kill the process instead of being caught.
  sigset_t fault_signals;
  sigemptyset(&fault_signals);
  for (int sig : kGuardedSignals) sigaddset(&fault_signals, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &fault_signals, nullptr);
  if (g_recovery_hook != nullptr) g_recovery_hook();
  if (frame->dump != 0) {
    char* buf = static_cast<char*>(std::malloc(kReportBufferSize));
    if (buf == nullptr) {
      DebugOutput("SEH Internal Error!");
    } else {
      FormatGuardDump(*frame, buf, kReportBufferSize);
      DebugOutput(buf);
      try {
        const std::string path = HostPath(kDumpFile);
        struct stat st {};
        // The dump file is an administrator's opt-in: never created here.
        if (::stat(path.c_str(), &st) == 0) ReportError(0, kReportFileLine, path.c_str(), buf);
      } catch (...) {
      }
      std::free(buf);
    }
  }
  GuardLeave(frame);
}

void SetGuardRecoveryHookForTest(void (*hook)()) noexcept { g_recovery_hook = hook; }

}  // namespace nb
