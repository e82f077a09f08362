// The product system page: login addresses, the service's address and port,
// the filter's priority, the computer-control buttons (tab 23001), and what
// the filter answers while initialising, after an internal error and in the
// block-all mode (tab 23002). Every request uses the scope "Global".
#include "client/policy_pages.h"

#include "client/ui_texts.h"
#include "common/diag.h"

#include <string>

namespace nb::client {

namespace {

constexpr FieldSpec kLogin[] = {
    Radio(23004, 0).At(7000, 13),
    Radio(23005, 1).At(7000, 13),
    List(23009).At(7000, 17),
};
constexpr FieldSpec kBind[] = {
    Text(23011).At(2007, 17),
    Number(23012).At(2007, 13).Range(1, 65535).Beside(),
    Hint(23013),
};
constexpr FieldSpec kPriority[] = {
    Number(23016).At(7002, 13).Range(0, 65535),
    Hint(23017),
    Hint(23018),
};
constexpr FieldSpec kComputer[] = {
    Button(23020),
    Button(23021).Beside(),
    Button(23022).Beside(),
    Button(23023).Beside(),
};
constexpr FieldSpec kInitialising[] = {
    Radio(23027, 0).At(7003, 13),
    Radio(23028, 1).At(7003, 13),
    Radio(23029, 2).At(7003, 13),
    Content(0, 23030, 2048).At(7003, 17).When(7003, 13, 2),
};
constexpr FieldSpec kInternalError[] = {
    Content(23032).At(7004, 17),
};
constexpr FieldSpec kBlockAll[] = {
    Content(23032).At(7005, 17),
};

constexpr GroupSpec kGroups[] = {
    {23001, 23003, 23014, kLogin},         {23001, 23010, 23014, kBind},
    {23001, 23015, 23014, kPriority},      {23001, 23019, 0, kComputer},
    {23002, 23026, 23014, kInitialising},  {23002, 23031, 23014, kInternalError},
    {23002, 23033, 23014, kBlockAll},
};

constexpr PageSpec kPage{10005, kGroups, false, true};

// The computer-control buttons: the request, its question and its success.
struct ComputerControl {
  uint32_t button;
  uint32_t code;
  uint32_t question;
  uint32_t done;
};
constexpr ComputerControl kControls[] = {
    {23020, 7006, 23041, 23036},
    {23021, 7007, 23042, 23037},
    {23022, 7008, 23043, 23038},
    {23023, 7009, 23044, 23039},
};

}  // namespace

const PageSpec& ProductSystemPage() { return kPage; }

void WireProductSystemPage(PolicyForm* form) {
  for (const ComputerControl& c : kControls) {
    form->OnButton(c.button, [form, c] {
      if (!AskYesNoDefaultNo(form, Tr(c.question))) return;
      netmod::ServiceRequest r(c.code);
      r.SetWord(netmod::kWordDirection, netmod::kDirectionSet);
      r.SetText(netmod::kWordScope, "Global");
      if (form->Call(&r) >= 1) {
        Inform(form, Tr(c.done));
      } else {
        ReportError(31613, kReportDebug, nullptr, ("product system: request " + std::to_string(c.code) + " failed").c_str());
        Warn(form, Tr(11036));
      }
    });
  }
}

}  // namespace nb::client
