/*
 * Carries out an exemption as a read-modify-write of one whole policy request. ApplyExemption
 * reads every value the request code carries and edits only the list's slot with the list edit
 * helpers. It then sends all values back in a set request and asks for a policy reload.
 * ListEntries and PutList convert between the service's NUL-separated list blocks and vectors of
 * strings. Nothing is written when the read fails or the edit changes nothing, and the reload is
 * sent only after the set request was accepted.
 */
#include "client/log_exempt.h"

#include <cstring>
#include <vector>

#include "common/diag.h"
#include "common/registry.h"
#include "policy/policy_table.h"

namespace nb::client {

using netmod::kDirectionSet;
using netmod::kSlotKindList;
using netmod::kSlotKindText;
using netmod::kWordDirection;
using netmod::kWordScope;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

constexpr uint32_t kReqParaUrlPolicy = 3229;  // word 13: the ParaURL Flag
constexpr uint32_t kParaWhiteMode = 3;
constexpr uint32_t kParaWhiteWord15 = 3;  // 3248 with word 15 = 3: the WhiteKW values
constexpr uint32_t kReqReloadPolicy = 3201;
// The entries of a list block: NUL-terminated, ended by an empty entry.
constexpr size_t kMaxListBytes = 4u << 20;

std::vector<std::string> ListEntries(const char* block) {
  std::vector<std::string> out;
  if (block == nullptr) return out;
  size_t pos = 0;
  // Each read is bounded by kMaxListBytes, so the walk ends even when no empty entry comes; an
  // entry cut at the bound is still taken.
  while (pos < kMaxListBytes) {
    const size_t len = ::strnlen(block + pos, kMaxListBytes - pos);
    if (len == 0) break;
    out.emplace_back(block + pos, len);
    pos += len + 1;
  }
  return out;
}

bool PutList(ServiceRequest* r, int slot, const std::vector<std::string>& entries) {
  std::string bytes;
  // Each entry is followed by its NUL: {"a","bc"} gives the five bytes a, NUL, b, c, NUL.
  for (const std::string& e : entries) {
    bytes += e;
    bytes += '\0';
  }
  // An empty list still travels as a block: the empty entry alone.
  return r->SetBlockBytes(slot, bytes.data(), bytes.size(), 2);
}

}  // namespace

ExemptResult ApplyExemption(MgmtClient& client, const std::string& scope, ExemptList list,
                            const std::string& value) {
  const ExemptListSpec& spec = ListSpec(list);
  // A list without a request code, or an empty scope, is reported as a read failure before
  // anything is sent.
  if (spec.code == 0 || scope.empty()) return kExemptReadFailed;
  uint32_t table_code = spec.code;
  bool white = false;
  // Word 13 of the ParaURL request is read first. When it equals 3, the white-list table code
  // replaces spec.code for the value layout only, and word 15 = 3 goes into both the get and the
  // set request.
  if (list == kListQueryKeywords) {
    // The query keywords that block are those of the mode the Flag chooses.
    uint32_t flag = 0;
    if (client.ReadNumber(kReqParaUrlPolicy, scope, 13, &flag) < 1) {
      ReportError(31640, kReportDebug, nullptr, "exempt: ParaURL Flag not read");
      return kExemptReadFailed;
    }
    white = flag == kParaWhiteMode;
    if (white) table_code = policy::kParaUrlWhiteRequest;
  }
  // What the code carries, and in which form each slot travels.
  const std::vector<const policy::PolicyValueSpec*> values = policy::RequestValues(table_code);
  ServiceRequest get(spec.code);
  get.SetText(kWordScope, scope.c_str());
  if (white) get.SetWord(15, kParaWhiteWord15);
  // Each buffer slot is declared as list or text before the read, so the service fills it in that
  // form; REG_MULTI_SZ values travel as lists.
  for (const policy::PolicyValueSpec* v : values) {
    const int w = v->request.word;
    if (netmod::IsBufferWord(w)) get.SetKind(w, v->type == REG_MULTI_SZ ? kSlotKindList : kSlotKindText);
  }
  if (client.Call(&get) < 1) {
    ReportError(31641, kReportDebug, nullptr, "exempt: the list's request was refused");
    return kExemptReadFailed;
  }

  ServiceRequest set(spec.code);
  set.SetWord(kWordDirection, kDirectionSet);
  set.SetText(kWordScope, scope.c_str());
  if (white) set.SetWord(15, kParaWhiteWord15);
  // Stays kEditAbsent when no value of the layout is the list's slot, so that case writes nothing
  // and reports kExemptAbsent.
  ListEdit edit = kEditAbsent;
  for (const policy::PolicyValueSpec* v : values) {
    const int w = v->request.word;
    // Plain words are copied from the read so the set request leaves them as they were.
    if (!netmod::IsBufferWord(w)) {
      set.SetWord(w, get.Word(w));
      continue;
    }
    const bool is_list = v->type == REG_MULTI_SZ;
    set.SetKind(w, is_list ? kSlotKindList : kSlotKindText);
    // In the slot being changed, the privilege URL list gets an addition and any other list loses
    // the keyword; a text slot goes through AddPrivilegeIp.
    if (w == spec.slot && is_list) {
      std::vector<std::string> entries = ListEntries(get.BlockText(w));
      edit = list == kListPrivilegeUrl ? AddPrivilegeUrl(&entries, value, spec) : RemoveKeyword(&entries, value);
      // A list that cannot be packed ends the call before any write, so the server keeps the list
      // it had.
      if (!PutList(&set, w, entries)) return kExemptWriteFailed;
    } else if (w == spec.slot) {
      std::string text = get.BlockText(w) != nullptr ? get.BlockText(w) : "";
      edit = AddPrivilegeIp(&text, value, spec);
      set.SetBlockText(w, text.c_str());
    } else if (is_list) {
      if (!PutList(&set, w, ListEntries(get.BlockText(w)))) return kExemptWriteFailed;
    } else {
      set.SetBlockText(w, get.BlockText(w) != nullptr ? get.BlockText(w) : "");
    }
  }
  // Every outcome but kEditDone returns here, before the set request, so an unchanged list is
  // neither written nor reloaded.
  switch (edit) {
    case kEditDone:
      break;
    case kEditPresent:
      return kExemptPresent;
    case kEditAbsent:
      return kExemptAbsent;
    case kEditFull:
      return kExemptFull;
    case kEditTooLong:
      return kExemptTooLong;
  }
  // An entry in a list that is switched off would exempt nothing.
  if (spec.switch_word != 0) set.SetWord(spec.switch_word, 1);
  // The set replaces the whole request, which is why every other value was copied from the read;
  // the reload follows only once it is accepted.
  if (client.Call(&set) < 1) {
    ReportError(31642, kReportDebug, nullptr, "exempt: the changed list was refused");
    return kExemptWriteFailed;
  }
  ServiceRequest reload(kReqReloadPolicy);
  reload.SetWord(kWordDirection, kDirectionSet);
  reload.SetText(kWordScope, scope.c_str());
  // The reload must return exactly 1, while the earlier calls only need at least 1.
  if (client.Call(&reload) != 1) {
    ReportError(31643, kReportDebug, nullptr, "exempt: the policy was not reloaded");
    return kExemptReloadFailed;
  }
  return kExemptApplied;
}

}  // namespace nb::client
