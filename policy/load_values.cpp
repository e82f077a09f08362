// The loader's registry reads and the generic walk over the policy table:
// every value the table binds to a record field is read, range-checked,
// clamped, converted and stored here; the section files keep only what is
// genuinely their own (lists, files, paths, values no field holds).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/text_util.h"
#include "policy/load_internal.h"
#include "policy/default_pages.h"
#include "policy/policy_table.h"

namespace nb::policy::load {

std::string KeyOf(const Ctx& c, std::string_view sub) {
  // An empty `sub` names the policy's root key itself; otherwise the result is root + '\' + sub,
  // e.g. "URL\ParaURL" becomes <root>\URL\ParaURL.
  if (sub.empty()) return c.root;
  std::string k = c.root;
  k += '\\';
  k += sub;
  return k;
}

std::string ValuePath(const Ctx& c, std::string_view sub, std::string_view name) {
  std::string s = KeyOf(c, sub);
  s += '\\';
  s += name;
  return s;
}

int Fail(const Ctx& c, uint32_t code, const std::string& text) {
  // Only the first failure text of a sub-record becomes `detail`; later ones reach the error log
  // only.
  if (c.notes != nullptr && c.notes->detail.empty()) c.notes->detail = text;
  return ReportError(code, kReportFileRecord, c.err, text.c_str());
}

namespace {

int ReadDwOf(const Ctx& c, std::string_view sub, std::string_view name,
             const PolicyValueSpec* spec, uint32_t* out, uint32_t code) {
  uint32_t v = 0;
  if (!RegReadDword(KeyOf(c, sub), name, &v)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a REG_DWORD");
  }
  if (spec != nullptr && !ValueInRange(*spec, v)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is out of range: " + std::to_string(v));
  }
  *out = v;
  return 1;
}

// The record a binding's field lies in: the policy record being filled, or
// the load's attack-detection record (null when the load has none).
char* RecordOf(const Ctx& c, const FieldBind& b, PolicyRecord& r) {
  // The attack record pointer may be null, and callers treat a null base as "no record".
  if (b.record == kInAttackRecord) return reinterpret_cast<char*>(c.attack);
  return reinterpret_cast<char*>(&r);
}

// Whether the gate of a bound value is on in the record being filled (a gate
// that was not read is 0: off).
bool GateOpen(const Ctx& c, const PolicyValueSpec& s, PolicyRecord& r) {
  // A value without a gate is always read.
  const PolicyValueSpec* g = GateOf(s);
  if (g == nullptr) return true;
  const char* base = RecordOf(c, g->field, r);
  // A gate not stored as a plain word, or one in a missing record, counts as closed.
  if (g->field.conv != kFieldWord || base == nullptr) return false;
  int32_t v = 0;
  std::memcpy(&v, base + g->field.offset, sizeof v);
  // kGateOne opens only on exactly 1, any other gate on any non-zero value. For example, a gate
  // holding 2 opens a plain gate but not a kGateOne gate.
  return s.gate == kGateOne ? v == 1 : v != 0;
}

// A value marked kFlagDefaultIfAbsent that the key does not hold.
bool TakesDefault(const Ctx& c, const PolicyValueSpec& s) {
  if ((s.flags & kFlagDefaultIfAbsent) == 0) return false;
  // errno is cleared so a leftover value can't pass for ENOENT. The null output only probes
  // whether the value exists.
  errno = 0;
  if (RegReadValue(KeyOf(c, s.key), s.name, nullptr) == 1) return false;
  // Absent (its key or itself); a database that cannot be read is no default.
  return errno == ENOENT;
}

int LoadBoundValue(const Ctx& c, const PolicyValueSpec& s, PolicyRecord& r) {
  // Fails with the value's own load code when its record is absent.
  char* base = RecordOf(c, s.field, r);
  if (base == nullptr) return Fail(c, s.load_code, ValuePath(c, s.key, s.name) + ": no record to load it into");
  char* at = base + s.field.offset;
  // The default applies only when the value is marked kFlagDefaultIfAbsent and the registry says
  // ENOENT.
  const bool by_default = TakesDefault(c, s);
  switch (s.field.conv) {
    case kFieldNone:
      return 1;
    case kFieldWord:
    case kFieldMs:
    case kFieldLogKb: {
      uint32_t v = 0;
      if (by_default) {
        v = s.dword;
      } else if ((s.flags & kFlagOptional) != 0) {
        if (!RegReadDword(KeyOf(c, s.key), s.name, &v)) return 1;
      } else if (!ReadDwOf(c, s.key, s.name, &s, &v, s.load_code)) {
        return 0;
      }
      // The clamp applies to defaults and read values alike, before conversion. For kFieldMs, 30
      // becomes 30000.
      v = std::clamp(v, s.clamp_lo, s.clamp_hi);
      if (s.field.conv == kFieldMs) v = static_cast<uint32_t>(SecondsToMs(v));
      if (s.field.conv == kFieldLogKb) {
        // The byte limit is capped to fit the 32-bit field.
        v = static_cast<uint32_t>(std::min<uint64_t>(LogSizeLimitBytes(v), 0xFFFFFFFFu));
      }
      std::memcpy(at, &v, sizeof v);
      return 1;
    }
    case kFieldText:
    case kFieldHeaderText: {
      std::string text(by_default ? s.text : std::string_view{});
      if (!by_default && !ReadSz(c, s.key, s.name, &text, s.load_code)) return 0;
      // This marker text is not copied: the field is zeroed and then holds kResponseHeaderDelete
      // instead.
      if (s.field.conv == kFieldHeaderText && text == "NMB_RESPONSEHEADER_DEL") {
        std::memset(at, 0, s.field.size);
        std::memcpy(at, &kResponseHeaderDelete, sizeof kResponseHeaderDelete);
      } else {
        // CopyCut bounds the copy by the field's size.
        CopyCut(text, at, s.field.size);
      }
      return 1;
    }
    case kFieldPage: {
      if (by_default) {
        StoreBlockPage(DefaultPage(s.page), reinterpret_cast<BlockActionHeader*>(at));
        return 1;
      }
      RegValue page;
      if (!RegReadValue(KeyOf(c, s.key), s.name, &page)) {
        return Fail(c, s.load_code, ValuePath(c, s.key, s.name) + " is missing");
      }
      // Any type is accepted; the page is 8-bit text and ends at its first zero.
      const size_t n = std::min<size_t>(page.size, page.data.size());
      std::string_view body(reinterpret_cast<const char*>(page.data.data()), n);
      // With no zero byte, find gives npos and the whole value is kept.
      body = body.substr(0, body.find('\0'));
      StoreBlockPage(body, reinterpret_cast<BlockActionHeader*>(at));
      return 1;
    }
  }
  return 1;
}

}  // namespace

int ReadDw(const Ctx& c, std::string_view sub, std::string_view name, uint32_t* out,
           uint32_t code) {
  // The table's entry for this value supplies the range; values not in the table are read without
  // a range check.
  return ReadDwOf(c, sub, name, FindPolicyValue(kScopePolicy, sub, name), out, code);
}

int ReadSz(const Ctx& c, std::string_view sub, std::string_view name, std::string* out,
           uint32_t code) {
  if (!RegReadString(KeyOf(c, sub), name, out)) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a string");
  }
  return 1;
}

int ReadMulti(const Ctx& c, std::string_view sub, std::string_view name, RegValue* raw,
              std::vector<std::string_view>* entries, uint32_t code) {
  // Only REG_MULTI_SZ is accepted.
  if (!RegReadValue(KeyOf(c, sub), name, raw) || raw->type != REG_MULTI_SZ) {
    return Fail(c, code, ValuePath(c, sub, name) + " is missing or not a REG_MULTI_SZ");
  }
  const size_t n = std::min<size_t>(raw->size, raw->data.size());
  *entries = SplitMultiString(std::span<const uint8_t>(raw->data.data(), n));
  return 1;
}

int LoadKeyValues(const Ctx& c, std::string_view sub, PolicyRecord& r) {
  // Values are read in table order, so a gate is seen with this load's value only if the table
  // lists it before the values it gates.
  for (const PolicyValueSpec& s : PolicyTable()) {
    if (s.field.conv == kFieldNone || s.scope != kScopePolicy || s.key != sub) continue;
    if (!GateOpen(c, s, r)) continue;
    // The first failure stops the walk; values stored before it stay in the record.
    if (!LoadBoundValue(c, s, r)) return 0;
  }
  return 1;
}

int32_t SecondsToMs(uint32_t s) {
  // The 64-bit product can't wrap. For example, 3,000,000 s gives 3e9, which is above INT32_MAX,
  // so the result is 2147483647.
  return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(s) * 1000, INT32_MAX));
}

int LoadKeywords(const Ctx& c, std::string_view sub, std::string_view value, KeywordList* out,
                 uint32_t code, uint32_t list_code) {
  RegValue raw;
  std::vector<std::string_view> e;
  // Only a failed read is an error (`code`). Entries the parser leaves out are reported under
  // `list_code` and still return 1.
  if (!ReadMulti(c, sub, value, &raw, &e, code)) return 0;
  const ListOf list(c, sub, value, list_code);
  ParseKeywordList(e, c.now, out, list.report);
  return 1;
}

int LoadUrls(const Ctx& c, std::string_view sub, std::string_view value, uint32_t width,
             uint32_t max, UrlList* out, uint32_t code) {
  RegValue raw;
  std::vector<std::string_view> e;
  if (!ReadMulti(c, sub, value, &raw, &e, code)) return 0;
  // `width` and `max` bound each entry and the entry count; this parse reports nothing.
  ParseUrlList(e, width, max, out);
  return 1;
}

IpListSink SinkOf(IpAccessList& l) {
  IpListSink s;
  // The spans have the list's fixed capacity, so the parser can't write past the arrays.
  s.addrs = std::span<uint32_t>(l.addrs, kIpAccessAddrMax);
  s.patterns = std::span<char[kIpPatternSize]>(l.patterns, kIpAccessPatMax);
  return s;
}

IpListSink SinkOf(IpPatternList& l, uint32_t addr_max, uint32_t pat_max) {
  IpListSink s;
  // The caller's limits are cut down to the list's own capacity, so a larger `addr_max` or
  // `pat_max` can't overrun it.
  s.addrs = std::span<uint32_t>(l.addrs, std::min(addr_max, kIpPatternListAddrMax));
  s.patterns = std::span<char[kIpPatternSize]>(l.patterns, std::min(pat_max, kIpPatternListPatMax));
  return s;
}

}  // namespace nb::policy::load
