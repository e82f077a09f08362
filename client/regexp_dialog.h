// The regular-expression test window: the filter's "RegExp|" dialect,
// tried on a text.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace nb::client {

class RegexpDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RegexpDialog(QWidget* parent);
  void Test();

  QLineEdit* pattern() const { return pattern_; }
  QPlainTextEdit* text() const { return text_; }
  QCheckBox* ignore_case() const { return ignore_case_; }
  QLabel* result() const { return result_; }

 private:
  QLineEdit* pattern_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QCheckBox* ignore_case_ = nullptr;
  QLabel* result_ = nullptr;
};

}  // namespace nb::client
