// How the install and uninstall logic talks to the user: message boxes
// captioned "Nimbrel Tips", a status line and a progress bar. The wizard
// answers through its dialogs; the unattended mode from its flags.
#pragma once

#include <string>

namespace nb::setup {

inline constexpr char kTipsCaption[] = "Nimbrel Tips";

enum Icon : int { kIconInfo = 0, kIconWarning = 1, kIconError = 2, kIconQuestion = 3 };

enum Buttons : int { kButtonsYesNo = 0, kButtonsYesNoCancel = 1, kButtonsCancelTryContinue = 2 };

// Answers, numbered as the message-box results are.
enum Answer : int {
  kAnswerCancel = 2,
  kAnswerYes = 6,
  kAnswerNo = 7,
  kAnswerTryAgain = 10,
  kAnswerContinue = 11,
};

// Which question is asked, so that an answer can be given without reading
// the text.
enum Question : int {
  kAskNotAdministrator,  // "You must run this program as an administrator!"
  kAskIisStopped,        // "IIS must be stop running before ..."
  kAskCreatePath,        // "Install path is not exist,create it ?"
  kAskFileExists,        // "File: %s already exist,delete it or not? ..."
  kAskDeleteFailed,      // "File %s delete failed! ..."
  kAskServiceExists,     // "Service %s already exist,replace it or not?"
  kAskStartService,      // "Install finished,start product service or not? ..."
  kAskFullRemoval,       // the uninstaller's full-removal question
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // A question; returns an Answer.
  virtual int Ask(Question q, const std::string& text, int buttons, int icon, int preselected) = 0;
  // A message with one button.
  virtual void Tell(const std::string& text, int icon) = 0;
  // The page's status line.
  virtual void Status(const std::string& text) = 0;
  // The progress bar, 0 to 100.
  virtual void Progress(int percent) = 0;
  // What the step just begun does (the pages show only the progress bar).
  virtual void Detail(const std::string& text) { (void)text; }
};

}  // namespace nb::setup
