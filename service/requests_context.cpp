/*
 * Adapts a RequestEnv for logging and policy loading. Each null hook falls back: the product-log
 * path becomes empty and the tick becomes TickMs. Log lines go to the debug channel whenever the
 * product-log path is empty, and a management line whose policy cannot be resolved becomes a
 * product failure record with site code 31001.
 */
#include "service/requests_context.h"

#include "common/diag.h"

namespace nb::service {

using policy::kResolveFailed;
using policy::LoaderEnv;
using policy::PolicyLogPaths;
using policy::TickMs;

std::string ContextProductLog(const RequestEnv& ctx) {
  return ctx.product_log ? ctx.product_log() : std::string();
}

uint32_t ContextTick(const RequestEnv& ctx) {
  return ctx.tick ? ctx.tick() : TickMs();
}

LoaderEnv ContextLoaderEnv(const RequestEnv& ctx) {
  LoaderEnv env;
  env.product_log = ContextProductLog(ctx);
  env.pause = ctx.reload_pause;
  // The hook itself is passed on, possibly null, so the loader reads ticks through it rather than
  // through a value taken now.
  env.tick = ctx.tick;
  env.addendum = ctx.addendum;
  return env;
}

void ProductLogLine(const RequestEnv& ctx, const char* line) {
  const std::string path = ContextProductLog(ctx);
  if (path.empty()) {
    DebugOutput(line);
    return;
  }
  ReportError(0, kReportFileLine, path.c_str(), line);
}

int ManagementLogLine(const RequestEnv& ctx, std::string_view policy, const char* line,
                      bool also_product) {
  if (also_product) ProductLogLine(ctx, line);
  std::string mgmt;
  std::string error;
  // Three cases fail here: no set, a failed resolution, or a resolution that yields no management
  // path. When also_product is set, the product line has already been written above.
  if (ctx.set == nullptr || PolicyLogPaths(*ctx.set, policy, &mgmt, &error) == kResolveFailed ||
      mgmt.empty()) {
    return ProductFailure(ctx, 31001, policy);
  }
  ReportError(0, kReportFileLine, mgmt.c_str(), line);
  return 1;
}

int ProductFailure(const RequestEnv& ctx, uint32_t site_code, std::string_view extra) {
  const std::string path = ContextProductLog(ctx);
  const std::string text(extra);
  if (path.empty()) return ReportError(site_code, kReportDebug, nullptr, text.c_str());
  return ReportError(site_code, kReportFileRecord, path.c_str(), text.c_str());
}

}  // namespace nb::service
