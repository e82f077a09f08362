// The window side of the language table: lookups as QString, "Localise a
// window" for template texts of the form "<id>=<default text>", and the
// client's message boxes, all captioned with the product title.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

#include "client/language.h"

class QWidget;

namespace nb::client {

// The table of the running client (one language per process).
LanguageTable& Language();
// The language file built into the program (UTF-16LE with its mark).
QByteArray LanguageFileBytes();
// Loads section `name` of the built-in file; 1, or 0 with an empty table
// (every numbered text is then empty and the program still runs).
int LoadLanguage(const std::string& name);

// The text of `id` (empty when missing); line breaks as '\n'.
QString Tr(uint32_t id);
// The text of `id` with its "%s"/"%d" filled in order.
QString TrFormat(uint32_t id, const QStringList& args);
// The text a template stands for: the lookup of its leading number, or the
// template itself when it does not start with a number other than 0.
QString LocaliseText(const QString& template_text);
// Replaces the template texts of every control below `window`, then of the
// window itself (title, labels, buttons, group titles, tab captions, column
// headers, combo-box entries, menus).
void Localise(QWidget* window);
// The product title (text 10000) and the main window's title (10111).
QString ProductTitle();
QString MainTitle();

// A message box captioned with the product title. Returns the button pressed.
QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);
inline void Inform(QWidget* parent, const QString& text) {
  ShowMessage(parent, QMessageBox::Information, text);
}
inline void Warn(QWidget* parent, const QString& text) { ShowMessage(parent, QMessageBox::Warning, text); }
// `default_no`: No is the default button (questions that destroy something).
inline bool AskYesNo(QWidget* parent, const QString& text, bool default_no = false) {
  return ShowMessage(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                     default_no ? QMessageBox::No : QMessageBox::NoButton) == QMessageBox::Yes;
}

// A question whose default button is No (for what cannot be taken back).
inline bool AskYesNoDefaultNo(QWidget* parent, const QString& text) {
  return ShowMessage(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

// Tests and the screenshot walk answer message boxes without showing them:
// the hook gets the icon and text and returns the button.
using MessageHook = std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString&,
                                                              QMessageBox::StandardButtons)>;
void SetMessageHook(MessageHook hook);

}  // namespace nb::client
