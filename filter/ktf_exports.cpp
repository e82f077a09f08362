// The module's six entry points and its load/unload hooks. Only this file is
// compiled into KTF.so alone; everything it calls lives in nb_filter.
#include <cstdio>
#include <cstring>

#include "common/guard_frame.h"
#include "filter/ktf_module.h"
#include "filter/pipeline.h"
#include "webhost/isapi.h"

#define NB_EXPORT __attribute__((visibility("default")))

namespace {

// User codes of the fault guard's dumps, one per entry point.
constexpr uint32_t kGuardFilterProc = 40100;
constexpr uint32_t kGuardExtensionProc = 40101;

// Load and unload of the library stand for process attach and detach. The
// library is linked with -z nodelete, so the unload hook runs at process
// exit, after the host has called the terminate entry points.
__attribute__((constructor)) void KtfLoad() { nb::filter::FilterProcessAttach(); }
__attribute__((destructor)) void KtfUnload() { nb::filter::FilterProcessDetach(); }

}  // namespace

extern "C" {

NB_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* ver) noexcept {
  if (ver == nullptr) return FALSE;
  ver->dwFilterVersion = nb::filter::kFilterVersion;
  std::snprintf(ver->lpszFilterDesc, sizeof ver->lpszFilterDesc, "%s", nb::filter::kFilterDescription);
  ver->dwFlags = nb::filter::kFilterFlags;
  return TRUE;
}

NB_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type, LPVOID notification) noexcept {
  if (pfc == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // A fault inside the filter lets the request go on: it must never fail
  // because of the filter's own fault.
  return static_cast<DWORD>(nb::RunGuarded(
      kGuardFilterProc, true,
      [&] { return static_cast<int>(nb::filter::FilterProcBody(pfc, notification_type, notification)); },
      static_cast<int>(SF_STATUS_REQ_NEXT_NOTIFICATION)));
}

NB_EXPORT BOOL TerminateFilter(DWORD) noexcept { return FALSE; }

NB_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* ver) noexcept {
  if (ver == nullptr) return FALSE;
  ver->dwExtensionVersion = nb::filter::kExtensionVersion;
  std::snprintf(ver->lpszExtensionDesc, sizeof ver->lpszExtensionDesc, "%s", nb::filter::kFilterDescription);
  return TRUE;
}

NB_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) noexcept {
  if (ecb == nullptr) return HSE_STATUS_ERROR;
  return static_cast<DWORD>(nb::RunGuarded(
      kGuardExtensionProc, true, [&] { return static_cast<int>(nb::filter::ExtensionProcBody(ecb)); },
      static_cast<int>(HSE_STATUS_SUCCESS_AND_KEEP_CONN)));
}

NB_EXPORT BOOL TerminateExtension(DWORD) noexcept { return TRUE; }

}  // extern "C"
