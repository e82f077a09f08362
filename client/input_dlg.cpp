/*
 * Builds CInputDlg forms at run time. Each Add* creates an editor owned by the dialog, places it
 * in the form layout and records it in fields_, and the field's index there is the id the caller
 * keeps. Consecutive choices share a group number and one QButtonGroup, so only one of them can be
 * checked. After exec() the readers look the editor up by id and convert its value. For ids out of
 * range or of another kind they give empty, 0, false or -1.
 */
#include "client/input_dlg.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "client/ui_texts.h"

namespace nb::client {

CInputDlg::CInputDlg(QWidget* parent, const QString& title) : QDialog(parent) {
  setWindowTitle(title.isEmpty() ? MainTitle() : title);
  auto* outer = new QVBoxLayout(this);
  form_ = new QFormLayout;
  outer->addLayout(form_);
  auto* box = new QDialogButtonBox(this);
  // The two buttons are kept only as QWidget pointers; SetButtons casts them back, so they must
  // remain the QPushButtons created here.
  auto* ok = box->addButton(Tr(21035), QDialogButtonBox::AcceptRole);
  auto* cancel = box->addButton(Tr(21036), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  ok_ = ok;
  cancel_ = cancel;
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(box);
  setMinimumWidth(420);
}

void CInputDlg::SetButtons(const QString& ok, const QString& cancel) {
  static_cast<QPushButton*>(ok_)->setText(ok);
  static_cast<QPushButton*>(cancel_)->setText(cancel);
}

int CInputDlg::Add(Kind kind, QWidget* editor, const QString& label) {
  // The group stays -1 for every kind but kChoice, which is how ChosenOf rejects ids that are not
  // choices.
  Field f{kind, editor, -1};
  if (kind == kChoice) {
    // A choice joins the group of the field just before it only when that field is itself a
    // choice. Choice, choice, caption, choice gives groups 0, 0, -1, 1.
    const bool continues = !fields_.empty() && fields_.back().kind == kChoice;
    f.group = continues ? fields_.back().group : groups_++;
  }
  // Only text and number fields get a label column; captions, separators and choices span the
  // whole row.
  if (kind == kText || kind == kNumber) {
    form_->addRow(label, editor);
  } else {
    form_->addRow(editor);
  }
  fields_.push_back(f);
  // The id is the field's position, so ids run 0, 1, 2 in the order of the Add calls.
  return static_cast<int>(fields_.size()) - 1;
}

int CInputDlg::AddText(const QString& label, const QString& initial) {
  auto* e = new QLineEdit(initial, this);
  return Add(kText, e, label);
}

int CInputDlg::AddNumber(const QString& label, int64_t initial, int64_t low, int64_t high) {
  // Low 10 and high 1 are swapped to 1..10, and an initial 50 then becomes 10.
  if (low > high) std::swap(low, high);
  // QSpinBox holds int, so each 64-bit value is pinned to the int range; a high of 5000000000
  // shows as 2147483647.
  auto clamp = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  auto* s = new QSpinBox(this);
  s->setRange(clamp(low), clamp(high));
  // The initial value is clamped to the sorted 64-bit bounds before narrowing, so it lands inside
  // the range set just above.
  s->setValue(clamp(std::clamp(initial, low, high)));
  return Add(kNumber, s, label);
}

int CInputDlg::AddCaption(const QString& text, bool bold) {
  auto* l = new QLabel(text, this);
  l->setWordWrap(true);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  return Add(kCaption, l, QString());
}

int CInputDlg::AddSeparator() {
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return Add(kSeparator, line, QString());
}

int CInputDlg::AddChoice(const QString& text, bool selected) {
  auto* r = new QRadioButton(text, this);
  const int id = Add(kChoice, r, QString());
  // Radio buttons with one parent are exclusive together; each group gets
  // its own button group.
  const int group = fields_.back().group;
  QButtonGroup* bg = nullptr;
  // Walks back over earlier members of the same group until one reports its QButtonGroup. For a
  // group's first choice nothing is found and a new group, parented to the dialog, is made.
  for (int i = id - 1; i >= 0 && fields_[static_cast<size_t>(i)].group == group; --i) {
    bg = static_cast<QRadioButton*>(fields_[static_cast<size_t>(i)].editor)->group();
    if (bg != nullptr) break;
  }
  if (bg == nullptr) bg = new QButtonGroup(this);
  bg->addButton(r);
  // Checked only after joining the group, so a preselected choice unchecks an earlier checked one
  // of the same group.
  if (selected) r->setChecked(true);
  return id;
}

QWidget* CInputDlg::Editor(int id) const {
  return id >= 0 && id < FieldCount() ? fields_[static_cast<size_t>(id)].editor : nullptr;
}

QString CInputDlg::Text(int id) const {
  // Captions and separators match none of these and give an empty string; a choice gives its
  // label, not its state.
  if (auto* e = qobject_cast<QLineEdit*>(Editor(id))) return e->text();
  if (auto* r = qobject_cast<QRadioButton*>(Editor(id))) return r->text();
  if (auto* s = qobject_cast<QSpinBox*>(Editor(id))) return QString::number(s->value());
  return {};
}

int64_t CInputDlg::Number(int id) const {
  if (auto* s = qobject_cast<QSpinBox*>(Editor(id))) return s->value();
  // A line edit's text is parsed as a 64-bit integer; text that is not a number gives 0.
  if (auto* e = qobject_cast<QLineEdit*>(Editor(id))) return e->text().toLongLong();
  return 0;
}

bool CInputDlg::Chosen(int id) const {
  auto* r = qobject_cast<QRadioButton*>(Editor(id));
  return r != nullptr && r->isChecked();
}

int CInputDlg::ChosenOf(int any_id) const {
  if (any_id < 0 || any_id >= FieldCount()) return -1;
  const int group = fields_[static_cast<size_t>(any_id)].group;
  // A field outside any choice group, such as a text field, has group -1; a group with nothing
  // checked also ends in -1 below.
  if (group < 0) return -1;
  for (int i = 0; i < FieldCount(); ++i) {
    if (fields_[static_cast<size_t>(i)].group == group && Chosen(i)) return i;
  }
  return -1;
}

}  // namespace nb::client
