// What the request handlers and the account routines need from the service
// process: its mapped policy set, where its product log currently is, and the
// clocks. The service fills one at start; tests fill their own, so every
// handler runs in-process over a real registry and a real policy set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "policy/policy_loader.h"
#include "policy/policy_set.h"

namespace nb::service {

struct RequestEnv {
  // The published policy set (the service's read-write mapping of the shared
  // section). Null: every request that needs it fails (reported).
  policy::PolicySet* set = nullptr;
  // The set's addendum in the same section (the policies' attack-detection
  // records); reloads publish it with the set. Null = the set has none.
  policy::PolicyAddendum* addendum = nullptr;
  // Host path of the product log at the time of the call (it rolls over).
  // Null or empty: product-log lines go to the debug channel.
  std::function<std::string()> product_log;
  // Milliseconds since system start, truncated to 32 bits. Null = TickMs.
  std::function<uint32_t()> tick;
  // Called half-way through every copy of a reloaded set or record into the
  // live set (its generation odd): a test's point to look or to stop the
  // service there. Null = nothing.
  std::function<void(uint32_t ms)> reload_pause;
};

// The product log path of `ctx` ("" when none).
std::string ContextProductLog(const RequestEnv& ctx);
// The current tick of `ctx`.
uint32_t ContextTick(const RequestEnv& ctx);
// A loader environment that writes to `ctx`'s product log and pauses with
// `ctx`'s pause.
policy::LoaderEnv ContextLoaderEnv(const RequestEnv& ctx);

// Appends one stamped line (ending in CR LF) to the product log.
void ProductLogLine(const RequestEnv& ctx, const char* line);

// Appends one stamped line to the management log of the policy `policy`
// (resolved in ctx.set; a private policy that is not in the set falls back to
// Global) and, when `also_product` is set, to the product log. Returns 1 when
// the management log was found, 0 when it could not be resolved (reported;
// the product-log line is written anyway).
int ManagementLogLine(const RequestEnv& ctx, std::string_view policy, const char* line,
                      bool also_product);

// A failure record in the product log with the site's code and `extra`
// (a name, key or path). Always returns 0, so a handler can return it.
int ProductFailure(const RequestEnv& ctx, uint32_t site_code, std::string_view extra);

}  // namespace nb::service
