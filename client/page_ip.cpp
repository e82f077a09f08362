// The IP page (13000): IP access control with its list kinds and sources,
// the privilege IPs, and the dynamic white IP dialog (25000).
#include "client/policy_pages.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui_texts.h"

namespace nb::client {

namespace {

// Word 15 of 3207: bit 1 white (else black), bit 0 the list comes from the
// file, 4 the white list with the dynamic white IP file (no source bit).
constexpr uint32_t kKindBits = 0x6;
constexpr uint32_t kSourceBit = 0x1;
constexpr uint32_t kBlackList = 0;
constexpr uint32_t kWhiteList = 2;
constexpr uint32_t kDynamicWhite = 4;
// The client list holds what an administrator types; longer lists belong
// in an .ipl file.
constexpr uint32_t kMostAddresses = 16;
// The filter counts the periods in milliseconds in 32 bits.
constexpr int64_t kMostSeconds = 2147483;

constexpr FieldSpec kAccess[] = {
    Check(13006).At(3207, 13).Gate(),
    Radio(13002, kBlackList).At(3207, 15).Bits(kKindBits),
    Radio(13003, kWhiteList).At(3207, 15).Bits(kKindBits),
    Radio(13004, kDynamicWhite).At(3207, 15).Bits(kKindBits),
    Button(13018).Beside().WhenBits(3207, 15, kKindBits, kDynamicWhite),
    Radio(13007, 0).At(3207, 15).Bits(kSourceBit).Indent().WhenBits(3207, 15, kDynamicWhite, 0),
    Radio(13008, kSourceBit).At(3207, 15).Bits(kSourceBit).Beside().WhenBits(3207, 15, kDynamicWhite, 0),
    Action(3207),
    List(13005).At(3207, 18).Beside().Most(kMostAddresses).WhenBits(3207, 15, kDynamicWhite | kSourceBit, 0),
    Text(13009).At(3207, 19).WhenBits(3207, 15, kDynamicWhite | kSourceBit, kSourceBit),
    Hint(13010),
};
constexpr FieldSpec kPrivilege[] = {
    Check(13011).At(3208, 13).Gate(),
    List(13016).At(3208, 17).Most(kMostAddresses),
};

constexpr GroupSpec kGroups[] = {
    {0, 13001, 13017, kAccess},
    {0, 13015, 13017, kPrivilege},
};

constexpr PageSpec kPage{13000, kGroups};

// Request 3209: the address file that a web application keeps, where the
// other addresses are sent and what they may still request.
constexpr FieldSpec kDynamic[] = {
    Text(25001).At(3209, 18),
    Text(25002).At(3209, 17),
    Text(25003).At(3209, 19),
    Hint(25004),
    Number(25008).At(3209, 14).Range(1, kMostSeconds),
    Number(25009).At(3209, 13).Range(1, 0xFFFFFFFFll),
    Hint(25005),
};
constexpr GroupSpec kDynamicGroups[] = {{0, 0, 0, kDynamic}};
constexpr PageSpec kDynamicPage{25000, kDynamicGroups, false};

}  // namespace

const PageSpec& IpPage() { return kPage; }
const PageSpec& DynamicWhiteIpPage() { return kDynamicPage; }

void WireIpPage(PolicyForm* form) {
  form->OnButton(13018, [form] {
    DynamicWhiteIpDialog dlg(form, form->server(), form->scope());
    dlg.exec();
  });
}

DynamicWhiteIpDialog::DynamicWhiteIpDialog(QWidget* parent, ServerEntry* server, const QString& scope)
    : QDialog(parent) {
  setObjectName(QStringLiteral("DynamicWhiteIpDialog"));
  setWindowTitle(Tr(25000));
  auto* v = new QVBoxLayout(this);
  form_ = new PolicyForm(this, DynamicWhiteIpPage(), server, scope);
  v->addWidget(form_, 1);
  auto* box = new QDialogButtonBox(this);
  box->addButton(Tr(21035), QDialogButtonBox::AcceptRole)->setDefault(true);
  box->addButton(Tr(21036), QDialogButtonBox::RejectRole);
  connect(box, &QDialogButtonBox::accepted, this, &DynamicWhiteIpDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(box);
  resize(620, 380);
  form_->Activate();
}

void DynamicWhiteIpDialog::accept() {
  if (form_->Dirty(0) && form_->Apply(0) != 1) return;
  QDialog::accept();
}

}  // namespace nb::client
