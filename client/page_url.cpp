// The URL page (17000): seven inner tabs, and the "Custom Supplement..."
// dialog of its Para URL tab.
#include "client/policy_pages.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui_texts.h"

namespace nb::client {

namespace {

// The values of word 13 of request 3229, written by the three mode radios and compared by the When
// conditions that show the bit boxes or the two masks; WireUrlPage also hands 3 or 4 to the
// supplement dialog as word 15 of 3248.
constexpr uint32_t kParaOff = 0;
constexpr uint32_t kParaWhite = 3;
constexpr uint32_t kParaBlack = 4;

// The whole URL, the part before "?" and the part after it: each a switch
// (13) and a maximum (14), written after the block action in this order.
constexpr FieldSpec kLength[] = {
    Check(17050).At(3224, 13).Gate(),
    Action(3224),
    Check(17001).At(3225, 13),
    Number(0).At(3225, 14).Beside().When(3225, 13, 1),
    Check(17010).At(3226, 13),
    Number(0).At(3226, 14).Beside().When(3226, 13, 1),
    Check(17020).At(3227, 13),
    Number(0).At(3227, 14).Beside().When(3227, 13, 1),
};
// A Gate check on word 13 of its request, that request's block action, and a keyword list in slot
// 18 placed beside the action, the shape the black list and file type tabs repeat.
constexpr FieldSpec kNonPara[] = {
    Check(17011).At(3228, 13).Gate(),
    Action(3228),
    Keywords(17040).At(3228, 18).Beside(),
};
// The mode is 0, 3 (white list: the character classes of word 15) or 4
// (black list: one of two masks in word 16).
constexpr FieldSpec kPara[] = {
    Radio(17021, kParaOff).At(3229, 13),
    Radio(17022, kParaWhite).At(3229, 13),
    Bit(17060, 0x01).At(3229, 15).Indent().When(3229, 13, kParaWhite),
    Bit(17061, 0x02).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Bit(17062, 0x04).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Bit(17063, 0x08).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Bit(17064, 0x10).At(3229, 15).Indent().When(3229, 13, kParaWhite),
    Bit(17065, 0x20).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Bit(17066, 0x40).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Bit(17067, 0x80).At(3229, 15).Beside().When(3229, 13, kParaWhite),
    Button(17037).Indent().When(3229, 13, kParaWhite),
    Radio(17023, kParaBlack).At(3229, 13),
    Radio(17055, 0x10000001u).At(3229, 16).Indent().When(3229, 13, kParaBlack),
    Radio(17056, 0x10000002u).At(3229, 16).Indent().When(3229, 13, kParaBlack),
    Button(17037).Indent().When(3229, 13, kParaBlack),
    Action(3229),
};
constexpr FieldSpec kBlackList[] = {
    Check(17024).At(3230, 13).Gate(),
    Action(3230),
    List(17045).At(3230, 18).Beside(),
};
constexpr FieldSpec kPrivilege[] = {
    Check(17025).At(3231, 13).Gate(),
    List(17046).At(3231, 17),
};
// The block action gets five text ids of its own, and slot 18 holds Pairs rather than a plain
// list.
constexpr FieldSpec kUrlIp[] = {
    Check(17026).At(3232, 13).Gate(),
    Action(3232).Texts(17027, 21002, 21003, 21004, 21010),
    Pairs(17047, 17035, 17036, true).At(3232, 18).Beside(),
};
constexpr FieldSpec kFileType[] = {
    Check(17005).At(3233, 13).Gate(),
    Action(3233),
    List(17034).At(3233, 18).Beside(),
};

// Seven groups, each naming its own inner tab by its first id and sharing 17003 as its third, the
// same shape as the POST page's groups with 18004.
constexpr GroupSpec kGroups[] = {
    {17032, 0, 17003, kLength},  {17014, 0, 17003, kNonPara}, {17015, 0, 17003, kPara},
    {17016, 0, 17003, kBlackList}, {17017, 0, 17003, kPrivilege}, {17018, 0, 17003, kUrlIp},
    {17033, 0, 17003, kFileType},
};

constexpr PageSpec kPage{17000, kGroups};

// Request 3248: word 15 says which pair (3 white, 4 black) is meant.
constexpr FieldSpec kSupplement[] = {
    Fixed().At(3248, 15),
    Check(17071).At(3248, 13),
    Keywords(17073).At(3248, 17).When(3248, 13, 1),
    Check(17072).At(3248, 14),
    Keywords(17074).At(3248, 18).When(3248, 14, 1),
};
constexpr GroupSpec kSupplementGroups[] = {{0, 0, 0, kSupplement}};
constexpr PageSpec kSupplementPage{17070, kSupplementGroups, false};

}  // namespace

const PageSpec& UrlPage() { return kPage; }
const PageSpec& UrlSupplementPage() { return kSupplementPage; }

// The white-list and black-list Button(17037) fields share this id, so this one handler serves
// both; each has a When on its own mode, so the off mode never reaches it.
void WireUrlPage(PolicyForm* form) {
  form->OnButton(17037, [form] {
    // The mode the tab shows now, saved or not: the dialog edits its pair.
    uint32_t mode = kParaBlack;
    // Black is assumed unless the white radio (word 13 of 3229, value 3) is found and checked;
    // e.g. a user who just picked the white mode without saving still edits pair 3.
    if (auto* white = qobject_cast<QAbstractButton*>(form->Control(3229, 13, kParaWhite)); white && white->isChecked()) {
      mode = kParaWhite;
    }
    // exec runs the dialog modally, and the dialog's own PolicyForm saves request 3248 in its
    // accept.
    UrlSupplementDialog dlg(form, form->server(), form->scope(), mode);
    dlg.exec();
  });
}

UrlSupplementDialog::UrlSupplementDialog(QWidget* parent, ServerEntry* server, const QString& scope, uint32_t mode)
    : QDialog(parent) {
  setObjectName(QStringLiteral("UrlSupplementDialog"));
  setWindowTitle(Tr(17070));
  auto* v = new QVBoxLayout(this);
  form_ = new PolicyForm(this, UrlSupplementPage(), server, scope);
  // Set before Activate, which comes last, so the form reads and later writes the pair that mode
  // names.
  form_->SetFixedWord(3248, 15, mode);
  v->addWidget(form_, 1);
  auto* box = new QDialogButtonBox(this);
  box->addButton(Tr(21035), QDialogButtonBox::AcceptRole)->setDefault(true);
  box->addButton(Tr(21036), QDialogButtonBox::RejectRole);
  // OK goes to the overridden accept, which may keep the dialog open; Cancel goes straight to
  // QDialog::reject and drops the edits.
  connect(box, &QDialogButtonBox::accepted, this, &UrlSupplementDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(box);
  resize(640, 560);
  form_->Activate();
}

void UrlSupplementDialog::accept() {
  // Only a dirty group 0 is applied; an Apply result other than 1 keeps the dialog open with the
  // user's input, and a clean form closes without a request.
  if (form_->Dirty(0) && form_->Apply(0) != 1) return;
  QDialog::accept();
}

}  // namespace nb::client
