// What the request handlers and the account routines need from the service
// process: its mapped policy set, where its product log currently is, and the
// clocks. The service fills one at start; tests fill their own, so every
// handler runs in-process over a real registry and a real policy set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "policy/policy_loader.h"
#include "policy/policy_set.h"

namespace nb {

struct RequestContext {
  // The published policy set (the service's read-write mapping of the shared
  // section). Null: every request that needs it fails (reported).
  PolicySet* set = nullptr;
  // Host path of the product log at the time of the call (it rolls over).
  // Null or empty: product-log lines go to the debug channel.
  std::function<std::string()> product_log;
  // Milliseconds since system start, truncated to 32 bits. Null = TickMs.
  std::function<uint32_t()> tick;
  // The pause before a record is rewritten in place. Null = a real sleep of
  // kReloadPauseMs.
  std::function<void(uint32_t ms)> reload_pause;
};

// The product log path of `ctx` ("" when none).
std::string ContextProductLog(const RequestContext& ctx);
// The current tick of `ctx`.
uint32_t ContextTick(const RequestContext& ctx);
// A loader environment that writes to `ctx`'s product log and pauses with
// `ctx`'s pause.
LoaderEnv ContextLoaderEnv(const RequestContext& ctx);

}  // namespace nb
