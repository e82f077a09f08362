/*
 * Loads filter and extension shared objects with dlopen, finds their entry points with dlsym, and
 * calls their version function once. Each loaded module is kept in a vector through a unique_ptr,
 * so the returned pointers stay put until Shutdown. Lookups match on path, so a repeated path
 * returns the kept module without loading it again. A failure is reported through ReportError with
 * its own code and returns nullptr, keeping nothing. Shutdown, which the destructor also calls,
 * runs each kept module's terminate once and then clears both lists.
 */
#include "webhost/modules.h"

#include <dlfcn.h>

#include <cstring>

#include "common/diag.h"

namespace nb::web {

namespace {

// dlerror gives the text of the last dl failure, or null when there is none.
std::string DlError(const std::string& what) {
  const char* e = ::dlerror();
  return what + ": " + (e != nullptr ? e : "unknown error");
}

}  // namespace

ModuleSet::~ModuleSet() { Shutdown(); }

const FilterModule* ModuleSet::Filter(const std::string& name, const std::string& path) {
  for (const auto& f : filters_) {
    // Matched by path alone; a later call with another name gets the filter under its first name.
    if (f->path == path) return f.get();
  }
  auto m = std::make_unique<FilterModule>();
  m->name = name;
  m->path = path;
  // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than on
  // first use. RTLD_LOCAL keeps this module's symbols from serving other modules.
  m->handle = DlHandle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!m->handle) {
    ReportError(20030, kReportDebug, nullptr, DlError(path).c_str());
    return nullptr;
  }
  auto get_version =
      reinterpret_cast<PFN_GetFilterVersion>(::dlsym(m->handle.get(), "GetFilterVersion"));
  m->proc = reinterpret_cast<PFN_HttpFilterProc>(::dlsym(m->handle.get(), "HttpFilterProc"));
  // Optional: Shutdown calls it only when it was found.
  m->terminate = reinterpret_cast<PFN_TerminateFilter>(::dlsym(m->handle.get(), "TerminateFilter"));
  if (get_version == nullptr || m->proc == nullptr) {
    ReportError(20031, kReportDebug, nullptr, ("not a filter module: " + path).c_str());
    return nullptr;
  }
  HTTP_FILTER_VERSION ver;
  std::memset(&ver, 0, sizeof ver);
  // Tells the filter which revision the host implements.
  ver.dwServerFilterVersion = HTTP_FILTER_REVISION;
  if (!get_version(&ver)) {
    ReportError(20032, kReportDebug, nullptr, ("GetFilterVersion failed: " + path).c_str());
    return nullptr;
  }
  // These flags decide which port kinds and notifications the filter's runs start with.
  m->flags = ver.dwFlags;
  // A filter that names neither port kind listens on both.
  if ((m->flags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT)) == 0) {
    m->flags |= SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;
  }
  filters_.push_back(std::move(m));
  return filters_.back().get();
}

const ExtensionModule* ModuleSet::Extension(const std::string& path) {
  for (const auto& e : extensions_) {
    if (e->path == path) return e.get();
  }
  auto m = std::make_unique<ExtensionModule>();
  m->path = path;
  m->handle = DlHandle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!m->handle) {
    ReportError(20033, kReportDebug, nullptr, DlError(path).c_str());
    return nullptr;
  }
  auto get_version =
      reinterpret_cast<PFN_GetExtensionVersion>(::dlsym(m->handle.get(), "GetExtensionVersion"));
  m->proc = reinterpret_cast<PFN_HttpExtensionProc>(::dlsym(m->handle.get(), "HttpExtensionProc"));
  m->terminate =
      reinterpret_cast<PFN_TerminateExtension>(::dlsym(m->handle.get(), "TerminateExtension"));
  if (get_version == nullptr || m->proc == nullptr) {
    ReportError(20034, kReportDebug, nullptr, ("not an extension module: " + path).c_str());
    return nullptr;
  }
  HSE_VERSION_INFO ver;
  std::memset(&ver, 0, sizeof ver);
  if (!get_version(&ver)) {
    ReportError(20035, kReportDebug, nullptr, ("GetExtensionVersion failed: " + path).c_str());
    return nullptr;
  }
  extensions_.push_back(std::move(m));
  return extensions_.back().get();
}

void ModuleSet::Shutdown() {
  // Makes a second call a no-op, for example the destructor after an explicit Shutdown.
  if (down_) return;
  down_ = true;
  for (auto& f : filters_) {
    // Filters get 0 and extensions get HSE_TERM_MUST_UNLOAD.
    if (f->terminate != nullptr) f->terminate(0);
  }
  for (auto& e : extensions_) {
    if (e->terminate != nullptr) e->terminate(HSE_TERM_MUST_UNLOAD);
  }
  filters_.clear();
  extensions_.clear();
}

}  // namespace nb::web
