// The wizards without their pages: every question answered from the command
// line's flags, every step and message printed on standard output.
#pragma once

#include <cstdio>
#include <string>

#include "setup/prompter.h"

namespace nb::setup {

struct UnattendedAnswers {
  bool replace_all = false;    // file prompts: replace all, else keep
  bool start_service = false;  // the start question at the end
  bool purge = false;          // Uninstall's full-removal question
};

class ConsolePrompter : public Prompter {
 public:
  explicit ConsolePrompter(const UnattendedAnswers& answers) : answers_(answers) {}
  int Ask(Question q, const std::string& text, int buttons, int icon, int preselected) override;
  void Tell(const std::string& text, int icon) override;
  void Status(const std::string& text) override;
  void Progress(int percent) override;
  void Detail(const std::string& text) override;

 private:
  UnattendedAnswers answers_;
  int last_percent_ = -1;
  int pending_percent_ = 0;
};

}  // namespace nb::setup
