// Shared between the dispatcher and the request-code group files: the table
// entry, the call state handed to a handler, and the generic registry-value
// machinery most codes are built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netmodule/service_request.h"
#include "policy/ip_list.h"
#include "policy/policy_table.h"
#include "service/requests.h"
#include "service/requests_context.h"

namespace nb::service {

struct RequestEntry;

// One request being served.
struct RequestCall {
  netmod::ServiceRequest& req;
  const RequestEnv& ctx;
  const RequestEntry& entry;
  bool set;                // word 2 = 1
  std::string log_policy;  // policy whose management log receives a set's line
  char* scratch;           // kRequestScratchBytes, for log lines
};

using RequestHandler = int (*)(RequestCall& call);

// One row of a request-code table: the codes first..last are served by
// `handler`; `label` names the setting in the management log ("" = not
// logged); `data` is the handler's own description of the code.
struct RequestEntry {
  uint32_t first;
  uint32_t last;
  const char* label;
  RequestHandler handler;
  const void* data;
};

// The group tables, one per source file.
std::span<const RequestEntry> LoginRequestTable();      // 2001-2013
std::span<const RequestEntry> EnableLogRequestTable();  // 3001-3022
std::span<const RequestEntry> PolicyRequestTable();     // 3201-3258
std::span<const RequestEntry> SystemRequestTable();     // 7000-7805

// ---- generic registry values --------------------------------------------------

// Which key a field's sub-key is relative to.
enum ValueBase : uint8_t {
  kBasePolicy,    // the policy named in word 3
  kBaseRoot,      // the product root
  kBaseIisData,   // the product root's IISDATA
  kBaseAccounts,  // the product root's Accounts
  kBaseAccount,   // the account named in word 3
};

// How a field's value is stored.
enum ValueKind : uint8_t {
  kValDword,  // REG_DWORD in an integer word
  kValText,   // text in a buffer slot; REG_SZ or REG_MULTI_SZ as the policy table says
  kValPage,   // REG_BINARY page, stored without terminator
  kValPageZ,  // REG_BINARY page, stored with its terminator
};

// One value a request code carries, made from its policy-table record
// (BoundFields).
struct ValueField {
  int word;  // 13-16 for DWORDs, 17-19 for texts
  ValueBase base;
  std::string_view sub_key;  // "" = the base key
  std::string_view name;     // "" = the name in word 4 (per-header requests)
  ValueKind kind;
  policy::GetCheck check = policy::kGetAny;  // what a get accepts for a DWORD
  uint32_t max_chars = 0;    // get: cut a text or page to this many characters (0 = none)
  // The value's table record; null for a name given in word 4, whose record
  // (if the table has one) is looked up by that name.
  const policy::PolicyValueSpec* spec = nullptr;
};

// A code made of fields. `precheck` runs before a set writes anything and
// may refuse it (returns 0); `scope_text` replaces word 3 in the log line.
struct ValueRequest {
  std::span<const ValueField> fields;
  int (*precheck)(RequestCall& call) = nullptr;
  const char* scope_text = nullptr;
};

// Runs a get or a set of `vr` (sets in one registry transaction). 1 or 0.
int RunValueRequest(RequestCall& call, const ValueRequest& vr);

// The fields of every value the policy table binds to `code` (its
// RequestBind), in table order: values given in word 4 (kFormItem) make one
// field per word. Empty when the table binds nothing to the code.
std::span<const ValueField> BoundFields(uint32_t code);

// What a row adds to the values bound to its code.
struct BoundOptions {
  int (*precheck)(RequestCall& call) = nullptr;
  const char* scope_text = nullptr;
};
// Runs a get or a set of the values bound to `code`; `opts` may be null.
int RunBoundRequest(RequestCall& call, uint32_t code, const BoundOptions* opts = nullptr);
// Handler of rows served by their bound values alone: `data` is a
// BoundOptions or null.
int BoundRequestHandler(RequestCall& call);

// "Account: %s modify config: %s -> %s." in the management log of
// call.log_policy, `scope` null = word 3.
void WriteModifyLine(RequestCall& call, const char* scope);

// A set refused because of `why` (a value that does not fit the policy
// table): a "modify config refused" line in the management log of
// call.log_policy and a failure record. Returns 0.
int RefuseSet(RequestCall& call, uint32_t site_code, const std::string& why);

// A reload (3201, 7502) that published nothing: `reason` goes into slot 17
// (a text for a client that asked for it), a management-log line of
// `policy` and a failure record. Returns kRequestKeptLastGood (2) while the set
// in force is still usable (the last good policy stays), else 0.
int ReloadNotPublished(RequestCall& call, uint32_t site_code, const std::string& policy,
                       const std::string& reason);

// A failure of a request: error record in the policy's error log for codes
// 3000-3999 (when the policy resolves), else in the product log. Returns 0.
int RequestFailure(RequestCall& call, uint32_t site_code, std::string_view extra);

// The problems of a policy load (what it left out of the lists) as a list in
// slot 19 of the answer, with a last entry counting those not kept; nothing
// when there were none. 1, or 0 when memory ran out.
int PutLoadProblems(RequestCall& call, const policy::LoadProblems& problems);

// Text of a buffer slot given as input, or "" when the slot is empty.
std::string RequestSlotText(const netmod::ServiceRequest& req, int slot);
// The entries of a list slot (NUL-terminated entries ended by an empty one),
// as views into the request's block.
std::vector<std::string_view> RequestSlotEntries(const netmod::ServiceRequest& req, int slot);
// Puts a text into an output slot. 1, or 0 when memory ran out.
int PutRequestSlotText(RequestCall& call, int slot, std::string_view text);

// A host path stored in the system's form turned into what a client is
// shown: the path as seen from inside the machine root.
std::string PathForClient(const std::string& host_path);

}  // namespace nb::service
