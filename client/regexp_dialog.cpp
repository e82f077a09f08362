/*
 * Builds a window that tries a pattern in the filter's keyword-expression dialect on a sample text
 * through policy::TestKeywordExpr, and shows the outcome after the localised result heading.
 */
#include "client/regexp_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui_texts.h"
#include "policy/keyword_expr.h"

namespace nb::client {

using policy::TestKeywordExpr;

RegexpDialog::RegexpDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("RegexpDialog"));
  setWindowTitle(QStringLiteral("30000=Regular Expression Test"));
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(QStringLiteral("30001=Input Regular Expression"), this));
  pattern_ = new QLineEdit(this);
  v->addWidget(pattern_);
  v->addWidget(new QLabel(QStringLiteral("30002=Testing Text"), this));
  text_ = new QPlainTextEdit(this);
  v->addWidget(text_, 1);
  auto* row = new QHBoxLayout;
  ignore_case_ = new QCheckBox(QStringLiteral("30004=ignore case"), this);
  auto* test = new QPushButton(QStringLiteral("30003=Test"), this);
  row->addWidget(ignore_case_);
  row->addStretch();
  row->addWidget(test);
  v->addLayout(row);
  result_ = new QLabel(QStringLiteral("30005=Matching Result:"), this);
  result_->setWordWrap(true);
  v->addWidget(result_);
  connect(test, &QPushButton::clicked, this, &RegexpDialog::Test);
  // Localise runs last, once every captioned widget has been created as a child of the dialog.
  Localise(this);
  resize(560, 400);
}

void RegexpDialog::Test() {
  // Each outcome is appended to this heading. The pattern is checked first, so with both fields
  // empty only the missing-pattern text shows.
  const QString head = Tr(30005);
  if (pattern_->text().isEmpty()) {
    result_->setText(head + Tr(30009));
    return;
  }
  if (text_->toPlainText().isEmpty()) {
    result_->setText(head + Tr(30010));
    return;
  }
  // The filter matches the request's 8-bit text; here that is UTF-8.
  const std::string pattern = pattern_->text().toStdString();
  const std::string text = text_->toPlainText().toStdString();
  const int r = TestKeywordExpr(pattern, text, ignore_case_->isChecked());
  // TestKeywordExpr's result picks the text: 0 gives 30008, 1 gives 30007, and any other value,
  // negative ones included, gives 30006.
  result_->setText(head + Tr(r == 0 ? 30008 : r == 1 ? 30007 : 30006));
}

}  // namespace nb::client
