// The reverse proxy page (34000): the back-end server, the code page of
// forwarded query strings, and the time-outs with "Restore Defaults".
#include "client/policy_pages.h"

#include <QLineEdit>

#include "client/page_checks.h"
#include "common/diag.h"

namespace nb::client {

namespace {

constexpr uint32_t kRestoreDefaults = 34012;

// The default of a value the policy table names by request and word (the
// name-resolution time-out has no request: by key and name).
const policy::PolicyValueSpec* ValueOf(uint32_t code, int word) {
  for (const policy::PolicyValueSpec* s : policy::RequestValues(code)) {
    if (s->request.word == word) return s;
  }
  return nullptr;
}

uint32_t ResolveTimeoutDefault() {
  const policy::PolicyValueSpec* s = policy::FindPolicyValue(policy::kScopePolicy, "ReverseProxy", "ResolveTimeout");
  return s != nullptr ? s->dword : 0;
}

}  // namespace

const PageSpec& ReverseProxyPage() {
  static const FieldSpec kServer[] = {
      Check(34001).At(3251, 13).Gate(),
      Text(34002).At(3251, 17),
      Number(34003).At(3251, 14).Range(1, 65535).Beside(),
  };
  static const FieldSpec kCodePage[] = {
      Check(34005).At(3252, 13),
      Number(0).At(3252, 14).Range(1, 65535).Beside().When(3252, 13, 1),
  };
  // Request 3253 has no word for the name-resolution time-out: the page
  // says what the filter uses.
  static const FieldSpec kTimeouts[] = {
      Check(34006).At(3253, 13),
      Number(34008).At(3253, 14).Indent().When(3253, 13, 1),
      Number(34009).At(3253, 15).Beside().When(3253, 13, 1),
      Number(34010).At(3253, 16).Beside().When(3253, 13, 1),
      Hint(34007, ResolveTimeoutDefault()).Indent(),
      Button(kRestoreDefaults).When(3253, 13, 1),
  };
  static const GroupSpec kGroups[] = {
      {0, 10134, 12040, kServer},
      {0, 10135, 12040, kCodePage},
      {0, 10136, 12040, kTimeouts},
  };
  static const PageSpec kPage{34000, kGroups};
  return kPage;
}

void WireReverseProxyPage(PolicyForm* form) {
  // The filter connects to this text as an address or looks it up as a
  // name; anything else would only fail at the first forwarded request.
  form->SetTextCheck(3251, 17, BackendAddressRefusal);
  form->OnButton(kRestoreDefaults, [form] {
    for (int word = 14; word <= 16; ++word) {
      const policy::PolicyValueSpec* s = ValueOf(3253, word);
      auto* edit = qobject_cast<QLineEdit*>(form->Control(3253, word));
      if (s == nullptr || edit == nullptr) {
        ReportError(31690, kReportDebug, nullptr, "reverse proxy page: a time-out without its default");
        continue;
      }
      edit->setText(QString::number(s->dword));
    }
  });
}

}  // namespace nb::client
