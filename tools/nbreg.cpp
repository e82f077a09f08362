// nbreg: reads and changes the registry store from the command line, in the
// manner of the Windows reg tool. Works on the machine root named by
// NBWSS3_ROOT (default "/"). Exit status 0 on success, 1 on any error, 2 on a
// usage error (each with a message on stderr).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/reg_text.h"
#include "common/registry.h"
#include "common/text_util.h"
#include "common/tool_args.h"

namespace {

using nb::RegValue;

// Command-line front end over the registry store. main lowercases the first argument to pick the
// sub-command, ParseOptions splits the rest into Options, and kCommands sends them to one Cmd
// function. Each Cmd function checks its positional count, turns each key into an HKLM-relative
// path with NormalizeKey, then makes one or two nb::Reg* calls, treating a return of 0 as failure
// and reading errno for the message. FormatData and ParseData convert between the text forms
// described in the usage and the bytes stored for each value type.
constexpr const char kUsage[] =
    "usage:\n"
    "  nbreg query <key> [/v name]\n"
    "  nbreg add <key> [/v name] [/t REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|REG_BINARY]"
    " [/d data] [/f]\n"
    "  nbreg delete <key> [/v name] [/f]\n"
    "  nbreg export <key> <file|->\n"
    "  nbreg import <file|->\n"
    "  nbreg save <key> <hive file>\n"
    "  nbreg restore <key> <hive file>\n"
    "  nbreg copy <source key> <destination key>\n"
    "Keys are relative to HKEY_LOCAL_MACHINE (an HKLM\\ or HKEY_LOCAL_MACHINE\\ prefix is\n"
    "accepted). REG_MULTI_SZ items are separated by \\0; REG_BINARY data is hex digits;\n"
    "REG_DWORD data is decimal or 0x hex.\n"
    "  nbreg --help | --version\n";

// Binds the tool name to the usage text for the shared help, version and usage helpers.
constexpr nb::ToolUsage kTool{"nbreg", kUsage};

int Error(const std::string& msg) {
  std::fprintf(stderr, "nbreg: ERROR: %s\n", msg.c_str());
  return 1;
}

// Reads errno before the message is built, so the concatenation cannot change it; a zero errno
// gives the word "failed" instead of a system message.
int StoreError(const std::string& what) {
  const int err = errno;
  return Error(what + ": " + (err != 0 ? std::strerror(err) : "failed"));
}

int UsageError(const std::string& msg) {
  return nb::UsageError(kTool, "ERROR: " + msg);
}

// Case-insensitive prefix test; the size check comes first so that a string shorter than the
// prefix is never compared, e.g. ("hklm\\Software", "HKLM") is true and ("HKL", "HKLM") is false.
bool IEqualsPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && nb::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Strips an HKLM root; refuses other roots.
bool NormalizeKey(std::string_view in, std::string* out) {
  // The root must be followed by the end or a backslash, so "HKLMX" is not stripped;
  // "hklm\\Software\\X" becomes "Software\\X" and a bare "HKLM" becomes the empty root, with min
  // keeping remove_prefix in range for that bare case.
  for (std::string_view root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
    if (IEqualsPrefix(in, root) && (in.size() == root.size() || in[root.size()] == '\\')) {
      in.remove_prefix(std::min(in.size(), root.size() + 1));
      *out = std::string(in);
      return true;
    }
  }
  // Any other root name is refused; every other string is kept as it is, as a path already
  // relative to HKLM.
  if (IEqualsPrefix(in, "HKEY_") || IEqualsPrefix(in, "HKCU") || IEqualsPrefix(in, "HKCR") ||
      IEqualsPrefix(in, "HKU\\") || IEqualsPrefix(in, "HKCC")) {
    return false;
  }
  *out = std::string(in);
  return true;
}

// Types outside the five listed are all shown as REG_NONE.
const char* TypeName(uint32_t type) {
  switch (type) {
    case nb::REG_SZ:
      return "REG_SZ";
    case nb::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case nb::REG_BINARY:
      return "REG_BINARY";
    case nb::REG_DWORD:
      return "REG_DWORD";
    case nb::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    default:
      return "REG_NONE";
  }
}

// Maps a /t name to its type code; on no match *type is left unchanged.
bool ParseType(std::string_view s, uint32_t* type) {
  static const struct {
    const char* name;
    uint32_t type;
  } kTypes[] = {{"REG_SZ", nb::REG_SZ},
                {"REG_EXPAND_SZ", nb::REG_EXPAND_SZ},
                {"REG_BINARY", nb::REG_BINARY},
                {"REG_DWORD", nb::REG_DWORD},
                {"REG_MULTI_SZ", nb::REG_MULTI_SZ}};
  for (const auto& t : kTypes) {
    // The length test plus the prefix test make this a case-insensitive full match, so "reg_dword"
    // is accepted and "REG_SZX" is not.
    if (s.size() == std::strlen(t.name) && IEqualsPrefix(s, t.name)) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

// Data as the reg tool shows it: DWORD in hex, strings as text, lists joined
// by \0, binary as upper-case hex digits.
std::string FormatData(const RegValue& v) {
  // The view covers v.size bytes, not the capacity of the data vector.
  std::string_view bytes(reinterpret_cast<const char*>(v.data.data()), v.size);
  char buf[32];
  switch (v.type) {
    case nb::REG_DWORD: {
      uint32_t d = 0;
      // The four bytes are read in host byte order, the same order ParseData writes, and printed
      // as lowercase hex, e.g. 31 shows as 0x1f.
      std::memcpy(&d, v.data.data(), 4);
      std::snprintf(buf, sizeof buf, "0x%x", d);
      return buf;
    }
    case nb::REG_SZ:
    case nb::REG_EXPAND_SZ:
      // Text stops at the first NUL; with no NUL, find returns npos and min keeps the whole
      // buffer.
      return std::string(bytes.substr(0, std::min(bytes.find('\0'), bytes.size())));
    case nb::REG_MULTI_SZ: {
      std::string out;
      size_t start = 0;
      // Walks NUL-terminated items, e.g. bytes a\0b\0\0 give the text a\0b, with the two
      // characters backslash and 0 between items.
      while (start < bytes.size()) {
        size_t z = bytes.find('\0', start);
        if (z == bytes.npos) z = bytes.size();
        if (z == start) break;  // the empty string that ends the list
        if (!out.empty()) out += "\\0";
        out.append(bytes.substr(start, z - start));
        start = z + 1;
      }
      return out;
    }
    // Every other type is treated as binary, two upper-case digits per byte, e.g. {0x0A, 0xFF}
    // gives 0AFF.
    default: {
      std::string out;
      for (char ch : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(ch));
        out += buf;
      }
      return out;
    }
  }
}

// Inverse of FormatData: turns /d text into the stored bytes for the type; returns false for text
// the type cannot hold.
bool ParseData(uint32_t type, std::string_view d, std::vector<uint8_t>* out) {
  out->clear();
  switch (type) {
    case nb::REG_DWORD: {
      std::string s(d);
      // A missing /d for a DWORD means 0.
      if (s.empty()) s = "0";
      errno = 0;
      char* end = nullptr;
      // Base 16 is chosen only when at least one character follows 0x; "0x" alone is parsed as
      // decimal and fails on the x.
      const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
      unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
      // strtoull accepts a leading minus and wraps it to a large value, so the sign is refused
      // explicitly; values above 32 bits, e.g. 4294967296, are refused too.
      if (errno != 0 || *end != '\0' || s[0] == '-' || v > 0xFFFFFFFFULL) return false;
      uint32_t v32 = static_cast<uint32_t>(v);
      out->resize(4);
      std::memcpy(out->data(), &v32, 4);
      return true;
    }
    case nb::REG_SZ:
    case nb::REG_EXPAND_SZ:
      // Strings are stored with a terminating NUL, so an empty /d gives a single 0 byte.
      out->assign(d.begin(), d.end());
      out->push_back(0);
      return true;
    // Items are split on the two characters backslash and 0, e.g. a\0b gives a NUL b NUL NUL; an
    // empty /d skips the loop and gives one NUL, and a trailing separator such as a\0 fails on the
    // empty last item.
    case nb::REG_MULTI_SZ: {
      size_t start = 0;
      while (!d.empty()) {
        size_t sep = d.find("\\0", start);
        std::string_view item = d.substr(start, sep == d.npos ? d.npos : sep - start);
        if (item.empty()) return false;  // an empty item would end the list early
        out->insert(out->end(), item.begin(), item.end());
        out->push_back(0);
        if (sep == d.npos) break;
        start = sep + 2;
      }
      out->push_back(0);
      return true;
    }
    default: {
      // Binary text needs an even count of hex digits of either case, e.g. 0aFF gives {0x0A,
      // 0xFF}; empty text gives no bytes.
      if (d.size() % 2 != 0) return false;
      for (size_t i = 0; i < d.size(); i += 2) {
        auto digit = [](char ch) {
          if (ch >= '0' && ch <= '9') return ch - '0';
          if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
          if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
          return -1;
        };
        int hi = digit(d[i]), lo = digit(d[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      return true;
    }
  }
}

// One indented line per value in the reg tool's layout; an empty name is the default value.
void PrintValue(const std::string& name, const RegValue& v) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeName(v.type),
              FormatData(v).c_str());
}

// Each has_ flag records whether its switch appeared, separately from its text, so /v with an
// empty name differs from no /v.
struct Options {
  std::vector<std::string> positional;
  bool has_v = false, has_t = false, has_d = false;
  bool has_f = false;
  std::string v, t, d;
};

// Splits arguments into positional ones and the /v /t /d switches.
bool ParseOptions(int argc, char** argv, int first, Options* o, std::string* err) {
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument as the switch value whatever it looks like, so "/v /f" names a value
    // "/f"; a repeated switch keeps the last value.
    auto take = [&](bool* has, std::string* val) {
      if (i + 1 >= argc) {
        *err = std::string(a) + " needs an argument";
        return false;
      }
      *has = true;
      *val = argv[++i];
      return true;
    };
    // Only the spellings listed are switches; an unknown argument starting with '/' falls through
    // and becomes positional.
    if (a == "/v" || a == "/V" || a == "-v") {
      if (!take(&o->has_v, &o->v)) return false;
    } else if (a == "/t" || a == "/T" || a == "-t") {
      if (!take(&o->has_t, &o->t)) return false;
    } else if (a == "/d" || a == "/D" || a == "-d") {
      if (!take(&o->has_d, &o->d)) return false;
    } else if (a == "/f" || a == "/F" || a == "-f") {
      // Never asks for confirmation; with an explicit /t it allows add to
      // change a value's type.
      o->has_f = true;
    } else if (a == "/ve" || a == "/VE") {
      // /ve selects the default value, whose name is empty.
      o->has_v = true;
      o->v.clear();
    } else if (a.size() > 1 && a[0] == '-') {
      // Not a key, and "-" alone is standard input: an option this tool lacks.
      *err = "unknown option " + std::string(a);
      return false;
    } else {
      o->positional.emplace_back(a);
    }
  }
  return true;
}

// With /v prints one value, otherwise all values of the key and then its direct subkeys.
int CmdQuery(const Options& o) {
  std::string key;
  if (o.positional.size() != 1) return UsageError("query takes one key");
  if (!NormalizeKey(o.positional[0], &key)) return Error("only HKEY_LOCAL_MACHINE is supported");
  if (o.has_v) {
    RegValue v;
    if (nb::RegReadValue(key, o.v, &v) == 0)
      return StoreError("cannot read " + o.positional[0] + " /v " + o.v);
    std::printf("\nHKEY_LOCAL_MACHINE\\%s\n", key.c_str());
    PrintValue(o.v, v);
    return 0;
  }
  std::vector<nb::RegNamedValue> values;
  std::vector<std::string> subkeys;
  // Both lists must be read before anything is printed, so a failure leaves no partial listing.
  if (nb::RegEnumValues(key, &values) == 0 || nb::RegEnumSubKeys(key, &subkeys) == 0) {
    return StoreError("cannot read " + o.positional[0]);
  }
  std::printf("\nHKEY_LOCAL_MACHINE\\%s\n", key.c_str());
  for (const auto& v : values) PrintValue(v.name, v.value);
  if (!subkeys.empty()) std::printf("\n");
  for (const auto& s : subkeys) {
    // At the root the key is empty, so no separator is added, giving HKEY_LOCAL_MACHINE\Software
    // rather than a doubled backslash.
    std::printf("HKEY_LOCAL_MACHINE\\%s%s%s\n", key.c_str(), key.empty() ? "" : "\\", s.c_str());
  }
  return 0;
}

// Without /v only the key is created.
int CmdAdd(const Options& o) {
  std::string key;
  if (o.positional.size() != 1) return UsageError("add takes one key");
  if (!NormalizeKey(o.positional[0], &key)) return Error("only HKEY_LOCAL_MACHINE is supported");
  if ((o.has_t || o.has_d) && !o.has_v) return UsageError("/t and /d need /v");
  uint32_t type = nb::REG_SZ;
  if (o.has_t && !ParseType(o.t, &type)) return UsageError("unknown type " + o.t);
  std::vector<uint8_t> data;
  // A missing /d parses as empty text: a lone NUL for strings, 0 for a DWORD, no bytes for binary.
  if (o.has_v && !ParseData(type, o.d, &data)) {
    return Error("data \"" + o.d + "\" is not valid for " + TypeName(type));
  }
  // A value that changes its type behind the loader's back (a DWORD written
  // again without /t becomes a string) fails the next policy load; so the
  // type changes only when asked for in full.
  RegValue old;
  // Only a read result of 1 brings a type check; e.g. over an existing DWORD, "/v X /d 5" without
  // /t means REG_SZ and is refused, "/t REG_DWORD" passes and "/t REG_SZ /f" changes the type.
  if (o.has_v && nb::RegReadValue(key, o.v, &old) == 1 && old.type != type &&
      !(o.has_f && o.has_t)) {
    return Error(o.positional[0] + " /v " + o.v + " is " + TypeName(old.type) + ", not " +
                 TypeName(type) + "; give /t " + TypeName(old.type) +
                 " to keep its type, or /f with /t to change it");
  }
  // The key is created before the value is written into it.
  if (nb::RegCreateKey(key) == 0) return StoreError("cannot create " + o.positional[0]);
  if (o.has_v && nb::RegWriteValue(key, o.v, type, data) == 0) {
    return StoreError("cannot write " + o.positional[0] + " /v " + o.v);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int CmdDelete(const Options& o) {
  std::string key;
  if (o.positional.size() != 1) return UsageError("delete takes one key");
  if (!NormalizeKey(o.positional[0], &key)) return Error("only HKEY_LOCAL_MACHINE is supported");
  // Without /v the whole key tree is deleted; a result of 2 means not found and 0 means failure.
  int r = o.has_v ? nb::RegDeleteValue(key, o.v) : nb::RegDeleteTree(key);
  if (r == 2) return Error("the key or value was not found: " + o.positional[0]);
  if (r == 0) return StoreError("cannot delete " + o.positional[0]);
  std::printf("The operation completed successfully.\n");
  return 0;
}

int CmdExport(const Options& o) {
  std::string key;
  if (o.positional.size() != 2) return UsageError("export takes a key and a file");
  if (!NormalizeKey(o.positional[0], &key)) return Error("only HKEY_LOCAL_MACHINE is supported");
  // With "-" the text goes to stdout and no success line is printed, so the output is only the
  // exported text.
  if (o.positional[1] == "-") {
    std::string text;
    if (nb::RegExportText(key, &text) == 0) return StoreError("cannot export " + o.positional[0]);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing here makes a failed write to stdout show up in the exit status.
    return std::fflush(stdout) == 0 ? 0 : StoreError("writing the output");
  }
  if (nb::RegExportTextFile(key, o.positional[1]) == 0) {
    return StoreError("cannot export " + o.positional[0] + " to " + o.positional[1]);
  }
  return 0;
}

int CmdImport(const Options& o) {
  if (o.positional.size() != 1) return UsageError("import takes one file");
  std::string err;
  int r;
  if (o.positional[0] == "-") {
    // Reads all of standard input into memory before importing.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    r = nb::RegImportText(text, &err);
  } else {
    r = nb::RegImportTextFile(o.positional[0], &err);
  }
  // The message comes from the import's own error text, not from errno.
  if (r == 0) return Error("import failed: " + err);
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Shared by save and restore; the flag picks the store call and the wording of the error.
int CmdSaveRestore(const Options& o, bool save) {
  std::string key;
  if (o.positional.size() != 2) return UsageError("save and restore take a key and a hive file");
  if (!NormalizeKey(o.positional[0], &key)) return Error("only HKEY_LOCAL_MACHINE is supported");
  int r = save ? nb::RegSaveKey(key, o.positional[1]) : nb::RegRestoreKey(key, o.positional[1]);
  if (r == 0) {
    return StoreError(std::string(save ? "cannot save " : "cannot restore ") + o.positional[0] +
                      (save ? " to " : " from ") + o.positional[1]);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int CmdCopy(const Options& o) {
  std::string src, dst;
  if (o.positional.size() != 2) return UsageError("copy takes a source and a destination key");
  // Both keys must pass NormalizeKey before anything is copied.
  if (!NormalizeKey(o.positional[0], &src) || !NormalizeKey(o.positional[1], &dst)) {
    return Error("only HKEY_LOCAL_MACHINE is supported");
  }
  if (nb::RegCopyTree(src, dst) == 0) {
    return StoreError("cannot copy " + o.positional[0] + " to " + o.positional[1]);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int CmdSave(const Options& o) {
  return CmdSaveRestore(o, true);
}
int CmdRestore(const Options& o) {
  return CmdSaveRestore(o, false);
}

// Sub-commands by name; the order is only the order of the usage text.
constexpr struct {
  const char* name;
  // Returns the process exit status.
  int (*run)(const Options&);
} kCommands[] = {
    {"query", CmdQuery},   {"add", CmdAdd},   {"delete", CmdDelete},   {"export", CmdExport},
    {"import", CmdImport}, {"save", CmdSave}, {"restore", CmdRestore}, {"copy", CmdCopy},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return UsageError("no command");
  // Help and version are handled before the command name; a result of 0 or more means the helper
  // already handled it.
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  std::string cmd = argv[1];
  // ASCII lowercasing lets QUERY or Query select query; switches are matched separately by
  // ParseOptions.
  for (char& ch : cmd) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  // Accepts the reg tool's /? as a request for help.
  if (cmd == "/?") return nb::HelpOrVersion(kTool, "--help");
  Options o;
  std::string err;
  // Options are parsed before the command is looked up, so a bad switch is reported even when the
  // command name is also wrong.
  if (!ParseOptions(argc, argv, 2, &o, &err)) return UsageError(err);
  for (const auto& c : kCommands) {
    if (cmd == c.name) return c.run(o);
  }
  // Reports the command as typed, not lowercased.
  return UsageError("unknown command " + std::string(argv[1]));
}
