/*
 * Answers every question of Setup and Uninstall from the command line's UnattendedAnswers instead
 * of a dialog, and prints each question, message and status line with the answer it chose. The
 * answer depends only on the question and these flags: the buttons and preselected arguments are
 * ignored. Progress only records a percentage, and the next Detail line prints it, so percentages
 * appear only beside step texts.
 */
#include "setup/unattended.h"

#include "setup/install_common.h"

namespace nb::setup {

namespace {

const char* AnswerName(int a) {
  switch (a) {
    case kAnswerYes: return "Yes";
    case kAnswerNo: return "No";
    case kAnswerCancel: return "Cancel";
    case kAnswerTryAgain: return "Try Again";
    case kAnswerContinue: return "Continue";
    default: return "?";
  }
}

const char* IconName(int icon) {
  switch (icon) {
    case kIconWarning: return "warning";
    case kIconError: return "error";
    case kIconQuestion: return "question";
    default: return "information";
  }
}

}  // namespace

int ConsolePrompter::Ask(Question q, const std::string& text, int, int icon, int) {
  // A question not handled in the switch is answered No.
  int a = kAnswerNo;
  switch (q) {
    case kAskIisStopped:
    case kAskCreatePath:
    case kAskServiceExists:
      a = kAnswerYes;
      break;
    case kAskFileExists:
      // Cancel is the dialog's "replace all".
      a = answers_.replace_all ? kAnswerCancel : kAnswerNo;
      break;
    case kAskDeleteFailed:
      a = kAnswerContinue;  // keep the old file
      break;
    case kAskStartService:
      a = answers_.start_service ? kAnswerYes : kAnswerNo;
      break;
    case kAskFullRemoval:
      a = answers_.purge ? kAnswerYes : kAnswerNo;
      break;
    case kAskNotAdministrator:
      a = kAnswerNo;
      break;
  }
  std::printf("%s (%s): %s\n  -> %s\n", kTipsCaption, IconName(icon), PlainText(text).c_str(), AnswerName(a));
  std::fflush(stdout);
  return a;
}

void ConsolePrompter::Tell(const std::string& text, int icon) {
  std::printf("%s (%s): %s\n", kTipsCaption, IconName(icon), PlainText(text).c_str());
  std::fflush(stdout);
}

void ConsolePrompter::Status(const std::string& text) {
  std::printf("status: %s\n", PlainText(text).c_str());
  std::fflush(stdout);
}

void ConsolePrompter::Progress(int percent) {
  // last_percent_ starts at -1, so the first call is always recorded, even 0; repeats are dropped.
  if (percent == last_percent_) return;
  last_percent_ = percent;
  pending_percent_ = percent;
}

void ConsolePrompter::Detail(const std::string& text) {
  // The width of 3 aligns the lines: 7 prints as "[  7%]", 100 as "[100%]".
  std::printf("step: [%3d%%] %s\n", pending_percent_, text.c_str());
  std::fflush(stdout);
}

}  // namespace nb::setup
