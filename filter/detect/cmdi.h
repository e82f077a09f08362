// OS command injection detection by reading the input the way a shell
// (sh or cmd.exe) would after an application pasted it into a command line:
// where a new command can start (after ; | || && & a line break, inside
// $( ) or backticks, at the start of the value), what word stands there once
// the shell's quote, backslash, caret and empty-variable tricks are undone,
// and whether what follows looks like that command's arguments. Words alone
// decide nothing: "cat" and "ls" in prose pass.
//
// Pure and allocation-free: fixed word buffers, one pass over the input, no
// recursion.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using CmdiResult = DetectResult;

// Rules (CmdiResult::rule):
//   "separator-command"  ; | & && || or a line break, then a command and
//                        arguments shaped like its own: ;cat /etc/passwd
//   "substitution"       $( ) or a backtick starting a command: $(id)
//   "split-word"         a command spelled with shell quoting or escapes
//                        that only a shell removes: c'a't, c\at, w$@hoami
//   "ifs"                $IFS / ${IFS} standing in for a blank
//   "brace-expansion"    {cat,/etc/passwd}
//   "glob-path"          a command named through wildcards: /b?n/c?t
//   "leading-command"    the whole value is a command with arguments shaped
//                        like a shell's: wget http://..., cat /etc/shadow
//   "redirect"           output or input redirected to a system or web path
//   "dev-tcp"            /dev/tcp/ or /dev/udp/: a shell's network socket
//   "batch-control"      cmd.exe FOR %x IN (...) or IF with a %variable,
//                        DEFINED, EXIST or ERRORLEVEL and a block or GOTO
//   "bare-command"       (level 3) the whole value is a command that is no
//                        English word: whoami, ifconfig
// `level` is the family's sensitivity: 1 leaves out "leading-command" (a
// value that only starts with a command), 2 reads as described, 3 adds
// "bare-command".
CmdiResult DetectCmdi(std::string_view input, int level = 2);

}  // namespace nb::detect
