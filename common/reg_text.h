// Readable text form of registry trees, for the default tree shipped with
// Setup, for admins (nbreg export / import) and for tests. docs/registry.md
// describes the format; in short:
//
//   ; comment
//   [SOFTWARE\Nimbrel\NBWSS3\Global]        key path relative to HKEY_LOCAL_MACHINE
//   "Flag"=dword:00000001                   REG_DWORD, 8 hex digits
//   "Name"="text"                           REG_SZ; escapes \\ \" \r \n \t \xHH
//   "Exp"=expand_sz:"text"                  REG_EXPAND_SZ
//   "List"=multi_sz:"a","b"                 REG_MULTI_SZ; empty list: multi_sz:
//   "Raw"=hex:3c,68,00                      REG_BINARY bytes; empty: hex:
//   "Page"=text:"<html>\r\n"                REG_BINARY holding the bytes as written
//   "Cn"=text(gbk):"..."                    REG_BINARY: the UTF-8 text converted to GBK
//   "Odd"=hex(1):61,62                      any type with exact bytes (export only uses
//                                           it for data its natural form cannot hold)
//
// A line ending in a backslash after a complete token (a hex byte with its
// comma, a closing quote, a comma between multi_sz items) continues on the
// next line; string pieces joined only by continuations are concatenated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"

namespace nb {

// Parses a whole text. On success returns 1 and fills `keys` with one entry
// per key section, `path` being the full path relative to HKEY_LOCAL_MACHINE
// (a key named twice gets two entries, later values win when written). On
// failure returns 0 and `*error` (optional) says "line N: what is wrong".
// Pure: touches neither the store nor the error reporter.
int ParseRegText(std::string_view text, std::vector<RegTreeKey>* keys, std::string* error);

// Formats a tree read by RegReadTree from `top_key` (its paths relative to
// it). Deterministic: keys and values in the order given.
std::string FormatRegText(std::string_view top_key, const std::vector<RegTreeKey>& tree);

// Exports the tree under `key` from the store. 1 or 0 (reported).
int RegExportText(std::string_view key, std::string* text);
// As RegExportText, written to the host file `path` (replaced atomically).
int RegExportTextFile(std::string_view key, const std::string& path);

// Imports a text into the store in one transaction: keys are created when
// missing, listed values set, nothing else changed. On any error nothing is
// imported; returns 0 and `*error` (optional) holds the reason, with the line
// number for text errors. Failures are also reported through ReportError.
int RegImportText(std::string_view text, std::string* error);
int RegImportTextFile(const std::string& path, std::string* error);

// Converts between UTF-8 and GBK exactly: 1 only when every character
// converts (and, for GBK to UTF-8, converts back to the same bytes).
int Utf8ToGbk(std::string_view utf8, std::string* gbk);
int GbkToUtf8(std::string_view gbk, std::string* utf8);

}  // namespace nb
