// CInputDlg: a modal dialog built at run time from a list of fields. Each
// Add* returns the field's id (its position); after OK the caller reads the
// fields by those ids.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <vector>

class QFormLayout;
class QLineEdit;
class QSpinBox;
class QRadioButton;
class QLabel;

namespace nb::client {

class CInputDlg : public QDialog {
  Q_OBJECT

 public:
  // The title defaults to the main window's title.
  explicit CInputDlg(QWidget* parent, const QString& title = QString());

  int AddText(const QString& label, const QString& initial);
  // The bounds are sorted; the initial value is kept inside them.
  int AddNumber(const QString& label, int64_t initial, int64_t low, int64_t high);
  int AddCaption(const QString& text, bool bold = false);
  int AddSeparator();
  // A choice entry: grouped with the choice entries added right after it;
  // `selected` preselects it.
  int AddChoice(const QString& text, bool selected = false);
  // OK and Cancel button texts (defaults: 21035 and 21036).
  void SetButtons(const QString& ok, const QString& cancel);

  QString Text(int id) const;
  int64_t Number(int id) const;
  bool Chosen(int id) const;
  // The id of the chosen entry of the group that `any_id` belongs to; -1.
  int ChosenOf(int any_id) const;
  // For tests and the screenshot walk: the field's editor.
  QWidget* Editor(int id) const;
  int FieldCount() const { return static_cast<int>(fields_.size()); }

 private:
  enum Kind { kText, kNumber, kCaption, kSeparator, kChoice };
  struct Field {
    Kind kind;
    QWidget* editor = nullptr;
    int group = -1;
  };
  int Add(Kind kind, QWidget* editor, const QString& label);

  QFormLayout* form_ = nullptr;
  QWidget* ok_ = nullptr;
  QWidget* cancel_ = nullptr;
  std::vector<Field> fields_;
  int groups_ = 0;
};

}  // namespace nb::client
