// Server-side code injection detection: one scan over the input that stops
// at the few characters code shapes start with ('<' '$' '#' '%' '*' '{' and
// letters at a word start) and reads the shape there; what it judges lives
// in the tables below.
#include "filter/detect/code_injection.h"

#include <cstddef>

#include "filter/detect/text.h"

namespace nb::detect {
namespace {

using text::At;
using text::Find;
using text::HasAt;
using text::Hit;
using text::IsAlpha;
using text::IsBlank;
using text::IsDigit;
using text::IsHex;
using text::IsWord;
using text::Lower;

// PHP functions that run code or commands, decode hidden payloads or read
// and write files. A call is flagged only with a code-shaped argument.
constexpr std::string_view kPhpCalls[] = {
    "eval", "assert", "system", "exec", "shell_exec", "passthru", "popen", "proc_open",
    "pcntl_exec", "base64_decode", "gzinflate", "gzuncompress", "gzdecode", "str_rot13",
    "create_function", "call_user_func", "call_user_func_array", "file_get_contents",
    "file_put_contents", "fopen", "fwrite", "fputs", "phpinfo", "unserialize",
    "move_uploaded_file", "highlight_file", "show_source", "readfile", "putenv", "ini_set",
    "print_r", "var_dump", "var_export", "get_defined_vars", "get_defined_functions", "getenv",
    "php_uname",
    "assert_options", "preg_replace", "proc_nice", "posix_getpwuid", "posix_kill", "dl",
    "symlink",
    // Processes, sockets and name lookups a shell-less web shell reaches
    // for; decoders that unpack a hidden payload; reads of the server's
    // configuration and identity.
    "proc_close", "proc_terminate", "proc_get_status", "pcntl_fork", "pcntl_signal", "pcntl_alarm",
    "pfsockopen", "fsockopen", "socket_create", "socket_connect", "stream_socket_client",
    "stream_socket_server", "curl_init", "curl_exec", "curl_multi_exec", "dns_get_record",
    "bzdecompress", "bzopen", "gzopen", "gzfile", "zlib_decode", "convert_uudecode", "hex2bin",
    "chr", "fpassthru", "parse_ini_file", "mb_send_mail", "ini_get", "ini_get_all", "ini_restore",
    "ini_alter", "get_cfg_var", "getmypid", "getmyuid", "get_current_user", "apache_setenv",
    "register_shutdown_function", "register_tick_function", "mb_ereg_replace", "parse_str",
    "expect_popen",
};

// PHP functions whose names other languages' libraries use for methods
// (Python's socket.gethostbyname, Node's fs.unlink): flagged as PHP only
// where no '.', "->" or "::" makes them a member.
constexpr std::string_view kPhpGlobalCalls[] = {
    "gethostbyname", "gethostbynamel", "chroot", "chmod", "chown", "chgrp", "unlink", "rmdir",
    "tempnam", "tmpfile", "scandir", "opendir", "getcwd", "extract",
};

// Functions of the list that are English words too: at sensitivity 3 a
// name alone is flagged only when it is none of these.
constexpr std::string_view kPhpWordNames[] = {"eval", "assert", "system", "exec", "chr", "dl", "extract",
                                              "symlink", "unlink"};

// PHP settings an attacker sets through a value: php-cgi's "-d" arguments,
// a FastCGI PHP_VALUE, an uploaded .user.ini or .htaccess. Each either
// loads code from elsewhere, lifts a restriction or moves where sessions
// and logs (files an include can then read) are written. A prefix ending
// in '.' stands for its whole section.
constexpr std::string_view kPhpIniNames[] = {
    "allow_url_include", "allow_url_fopen", "auto_prepend_file", "auto_append_file",
    "disable_functions", "disable_classes", "open_basedir", "safe_mode", "register_globals",
    "magic_quotes_gpc", "include_path", "error_log", "extension_dir", "zend_extension",
    "cgi.force_redirect", "cgi.redirect_status_env", "doc_root", "user_ini.filename",
    "sendmail_path", "mail.log", "enable_dl", "file_uploads", "upload_tmp_dir", "output_handler",
    "display_errors", "log_errors", "session.", "suhosin.", "phar.readonly", "assert.active",
};

constexpr std::string_view kSuperglobals[] = {"$_get",    "$_post",    "$_request",
                                              "$_cookie", "$_server",  "$_files",
                                              "$_env",    "$_session", "$globals"};

// Log4j lookups: a value that reaches the logger with one of them is
// evaluated there.
constexpr std::string_view kLookups[] = {"env:", "sys:", "java:", "ctx:", "main:", "bundle:",
                                         "lower:", "upper:", "base64:", "spring:", "k8s:",
                                         "docker:", "log4j:", "web:", "marker:", "sd:", "map:",
                                         "jvmrunargs:", "event:", "date:", "ldap:", "rmi:", "dns:"};

// Inside an expression language body: what reaches the runtime, reflection
// or the framework's context, and the Python template escapes.
constexpr std::string_view kElMarkers[] = {
    "getruntime", "processbuilder", "java.lang", "javax.", "forname", "getclass", ".class",
    "t(java", "t (java", "@java", "_memberaccess", "#context", "#request", "#application",
    "#session", "#attr", "#parameters", "#_", "ognl", "scriptengine", ".exec(", "new java",
    ".invoke(", "getmethod", "getdeclared", "classloader", "freemarker.", "__class__",
    "__globals__", "__builtins__", "__import__", "__subclasses__", "__init__", "__mro__",
    "os.popen", "os.system", "subprocess", "request.application", "config.items",
    "facescontext", "#this", "new(", "execute(",
};

// Classes that run commands, reflect, look up remote objects or are known
// deserialisation gadgets. Flagged in code position (followed by a member,
// a call, a quote or a bracket), not in prose.
constexpr std::string_view kJavaClasses[] = {
    "java.lang.runtime", "java.lang.processbuilder", "java.lang.system", "java.lang.class",
    "java.lang.reflect", "java.lang.thread", "java.lang.classloader", "java.beans.xmldecoder",
    "java.net.urlclassloader", "java.io.file", "javax.naming", "javax.script",
    "javax.management", "org.apache.commons.collections.functors",
    "org.apache.commons.collections4.functors", "org.apache.commons.beanutils",
    "org.codehaus.groovy.runtime", "org.springframework.beans", "com.sun.rowset",
    "com.sun.org.apache", "com.sun.jndi", "org.apache.xalan", "freemarker.template.utility",
    "groovy.lang", "bsh.interpreter", "ognl.ognl", "runtime.getruntime", "getruntime().exec",
    "invokertransformer", "instantiatetransformer", "chainedtransformer", "constanttransformer",
    "templatesimpl", "jdbcrowsetimpl", "class.module.classloader", "class.classloader",
    "classloader.resources", "processbuilder(", "processbuilder.", "scriptenginemanager",
    "instantiatefactory", "prototypefactory", "factorytransformer", "closuretransformer",
    "whileclosure", "switchclosure", "forclosure", "clonetransformer", "prototypeclonefactory",
    "prototypeserializationfactory",
};

// What a base64 text is decoded to look for (any of its four alignments, so
// a fragment cut out of a longer encoding counts too): the Java stream
// header and the names of the classes gadget chains are built from, written
// anywhere in what it decodes to. Lowercase; compared case ignored.
constexpr std::string_view kBase64Needles[] = {
    std::string_view("\xac\xed\x00\x05", 4), "processbuilder", "getruntime", "invokertransformer",
    "instantiatetransformer", "chainedtransformer", "constanttransformer", "clonetransformer",
    "instantiatefactory", "prototypeclonefactory", "prototypeserializationfactory",
    "factorytransformer", "closuretransformer", "whileclosure", "switchclosure", "forclosure",
    "templatesimpl", "jdbcrowsetimpl",
};
// Names that are words too: only when they are all the text decodes to.
constexpr std::string_view kBase64Alone[] = {"runtime", "processbuilder", "classloader"};

// Package roots of the platform and of the libraries deserialisation
// gadgets come from: a fully qualified name under one of them as a whole
// value is a type id.
constexpr std::string_view kTypeRoots[] = {
    "java.", "javax.", "jdk.", "sun.", "com.sun.", "org.apache.", "org.springframework.",
    "org.codehaus.", "com.opensymphony.", "ognl.", "bsh.", "groovy.", "com.mchange.",
    "org.hibernate.", "com.alibaba.", "org.omg.",
};
// Of those, the platform's own: its packages are named in prose and
// documentation, so below them only a class is a type id. Under a gadget
// library's root a package is one too (com.opensymphony.xwork2).
constexpr std::string_view kPlatformRoots[] = {"java.", "javax.", "jdk.", "sun."};

constexpr std::string_view kWhyTypeId =
    "a fully qualified platform or gadget-library class name as the whole value: a polymorphic "
    "deserialiser instantiates the class a value names";
constexpr std::string_view kWhyBase64 =
    "base64 that decodes to a serialised Java stream or names gadget-chain classes: an application "
    "that deserialises the value runs the chain";
constexpr std::string_view kWhyScriptUpload =
    "an uploaded file named as a PHP script: once stored under the web root the server runs it";
constexpr std::string_view kWhyVariableCall =
    "a PHP variable called as a function: the request picks the function to run";
constexpr std::string_view kWhyPhpIni =
    "a PHP setting given a value: php-cgi arguments, PHP_VALUE or an uploaded .user.ini load code "
    "or lift restrictions with it";
constexpr std::string_view kWhyPhpName =
    "the name of a PHP function that runs code or commands, reads the system or unpacks payloads";
constexpr std::string_view kWhyBuiltCall =
    "a PHP callee built from strings, an array or a constant and called with an argument: the "
    "function name is hidden from keyword lists";
constexpr std::string_view kWhySuperglobalRead =
    "PHP code reading a request or server superglobal, or a parameter named as one to overwrite it";
constexpr std::string_view kWhyNodeCode =
    "JavaScript that compiles a string into code (eval of a decoded string, new Function) or "
    "replaces a module's exports";
constexpr std::string_view kWhyPhpTag = "a PHP open tag: what follows is PHP code";
constexpr std::string_view kWhyPhpCall =
    "a PHP function that runs code, commands or hidden payloads, called with code-shaped arguments";
constexpr std::string_view kWhySuperglobal =
    "a request value called as a function: $_GET[x]($_GET[y])";
constexpr std::string_view kWhyRegexEval =
    "preg_replace's /e modifier evaluates the replacement as PHP";
constexpr std::string_view kWhyPhpObject =
    "a serialised PHP object: unserialize() builds it and runs its magic methods";
constexpr std::string_view kWhyJndi =
    "a JNDI lookup: a vulnerable logger loads a class from the URL";
constexpr std::string_view kWhyLookup =
    "a Log4j lookup or nested lookup obfuscation a logger evaluates";
constexpr std::string_view kWhyEl =
    "an expression language body reaching the runtime, reflection or the framework context";
constexpr std::string_view kWhyProbe =
    "template arithmetic: a probe for server-side template evaluation";
constexpr std::string_view kWhyJavaClass =
    "a runtime, reflection, naming or gadget class named in code position";
constexpr std::string_view kWhySerialized =
    "a serialised object stream: deserialising it runs the gadget chain inside";
constexpr std::string_view kWhyNodeModule = "Node.js module or process access that runs commands";
constexpr std::string_view kWhyConstructor =
    "constructor.constructor reaches the Function constructor: code from a string";
constexpr std::string_view kWhyProto = "an object key that writes into every object's prototype";

constexpr size_t kMaxBody = 1024;  // longest expression body read
constexpr size_t kLookupText = 24;  // normalised lookup prefix kept
constexpr size_t kLookupDepth = 8;  // nesting levels followed

constexpr size_t kMaxComment = 256;  // longest /* */ read as a blank
constexpr size_t kMaxString = 256;   // longest quoted argument read

// First `c` in in[from, from + window), or npos: look-ahead stays bounded
// however many places ask.
size_t FindWithin(std::string_view in, char c, size_t from, size_t window) {
  if (from >= in.size()) return std::string_view::npos;
  const size_t k = in.substr(from, window).find(c);
  return k == std::string_view::npos ? k : from + k;
}

// Position after blanks and short /* */ comments.
size_t SkipBlanks(std::string_view in, size_t i) {
  for (;;) {
    while (i < in.size() && IsBlank(At(in, i))) ++i;
    if (At(in, i) == '/' && At(in, i + 1) == '*' && i + 2 < in.size()) {
      const size_t close = in.substr(i + 2, kMaxComment).find("*/");
      if (close == std::string_view::npos) return i;
      i += 2 + close + 2;
      continue;
    }
    return i;
  }
}

// SkipBlanks, and PHP's line comments (# and //) that a line break ends.
size_t SkipPhpBlanks(std::string_view in, size_t i) {
  for (;;) {
    i = SkipBlanks(in, i);
    const bool hash = At(in, i) == '#' && At(in, i + 1) != '[';
    if (!hash && !(At(in, i) == '/' && At(in, i + 1) == '/')) return i;
    const size_t eol = FindWithin(in, '\n', i, kMaxComment);
    if (eol == std::string_view::npos) return i;
    i = eol + 1;
  }
}

// A word of word characters (and '\' for PHP namespaces) from i.
size_t WordEnd(std::string_view in, size_t i) {
  while (i < in.size() && (IsWord(At(in, i)) || At(in, i) == '\\')) ++i;
  return i;
}

// The argument at in[i] (after '(') looks like code: a variable, a string,
// another call, a constant list, or nothing.
bool CodeArgument(std::string_view in, size_t i) {
  i = SkipBlanks(in, i);
  const unsigned char c = At(in, i);
  if (c == '$' || c == '\'' || c == '"' || c == '`' || c == ')' || c == '@' || c == '[')
    return true;
  if (IsAlpha(c) || c == '_' || c == '\\') {
    const size_t end = WordEnd(in, i);
    if (end - i > 40) return false;
    return At(in, SkipBlanks(in, end)) == '(';
  }
  return false;
}

// The argument at in[i] (after '(') is a number and the call ends: (7).
bool NumberArgument(std::string_view in, size_t i) {
  i = SkipBlanks(in, i);
  const size_t start = i;
  while (IsDigit(At(in, i)) && i - start < 20) ++i;
  return i > start && At(in, SkipBlanks(in, i)) == ')';
}

// The argument at in[i] (after '(') is one word and the call ends: (ls).
bool WordArgument(std::string_view in, size_t i) {
  i = SkipBlanks(in, i);
  const size_t end = WordEnd(in, i);
  return end > i && end - i <= 40 && At(in, SkipBlanks(in, end)) == ')';
}

// A function name of kPhpCalls at in[i, end) used as a value and then
// called: (system)('id'), "system"('id'), [system][0]('id'). What may stand
// between: blanks and comments, a closing quote, then ')' directly before
// the '(' or ']' with an index [n] before it (so a Markdown link
// "[system](url)" passes).
bool CalledAsValue(std::string_view in, size_t end) {
  size_t j = SkipBlanks(in, end);
  if (At(in, j) == '\'' || At(in, j) == '"') {
    if (At(in, j + 1) == '(') return CodeArgument(in, j + 2);
    j = SkipBlanks(in, j + 1);
  }
  if (At(in, j) == ')') {
    j = SkipBlanks(in, j + 1);
    while (At(in, j) == ')') j = SkipBlanks(in, j + 1);
    return At(in, j) == '(' && (At(in, j - 1) == ')' || At(in, j - 1) == '/') &&
           (CodeArgument(in, j + 1) || WordArgument(in, j + 1));
  }
  if (At(in, j) != ']') return false;
  j = SkipBlanks(in, j + 1);
  if (At(in, j) != '[') return false;
  j = SkipBlanks(in, j + 1);
  const size_t digits = j;
  while (IsDigit(At(in, j)) && j - digits < 8) ++j;
  if (j == digits) return false;
  j = SkipBlanks(in, j);
  if (At(in, j) != ']') return false;
  j = SkipBlanks(in, j + 1);
  return At(in, j) == '(';
}

// preg_replace( with a quoted pattern whose modifiers hold 'e'.
bool RegexEvalArgument(std::string_view in, size_t i) {
  i = SkipBlanks(in, i);
  const unsigned char q = At(in, i);
  if (q != '\'' && q != '"') return false;
  const size_t close = FindWithin(in, static_cast<char>(q), i + 1, kMaxString);
  if (close == std::string_view::npos) return false;
  size_t m = close;
  bool e = false;
  while (m > i + 1 && IsAlpha(At(in, m - 1))) {
    e = e || At(in, m - 1) == 'e';
    --m;
  }
  return e && m > i + 2 && std::string_view("/#~!|@%").find(in[m - 1]) != std::string_view::npos;
}

// A whole value that is a /pattern/e regular expression with regex syntax
// in its body.
bool RegexEvalValue(std::string_view in) {
  if (in.size() < 4) return false;
  const char d = in[0];
  if (std::string_view("/#~!|@").find(d) == std::string_view::npos) return false;
  size_t m = in.size();
  bool e = false;
  while (m > 1 && IsAlpha(At(in, m - 1))) {
    e = e || At(in, m - 1) == 'e';
    --m;
  }
  if (!e || m < 3 || in[m - 1] != d) return false;
  const std::string_view body = in.substr(1, m - 2);
  return body.find_first_of(".*+()[]\\^$") != std::string_view::npos;
}

// O:8:"stdClass":1:{ and the C: form of classes with their own format.
bool PhpObjectAt(std::string_view in, size_t i) {
  if ((At(in, i) != 'O' && At(in, i) != 'C') || At(in, i + 1) != ':') return false;
  size_t j = i + 2;
  const size_t digits = j;
  while (IsDigit(At(in, j)) && j - digits < 6) ++j;
  if (j == digits || At(in, j) != ':' || At(in, j + 1) != '"') return false;
  j += 2;
  const size_t name = j;
  while ((IsWord(At(in, j)) || At(in, j) == '\\') && j - name < 128) ++j;
  return j > name && At(in, j) == '"' && At(in, j + 1) == ':';
}

// End of the body of an expression opened at in[open] ('{' at open-1 ...):
// balanced braces up to kMaxBody; the body runs to `*close` (exclusive).
size_t BodyEnd(std::string_view in, size_t body) {
  size_t depth = 1;
  size_t i = body;
  while (i < in.size() && i - body < kMaxBody) {
    const unsigned char c = At(in, i);
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i;
    ++i;
  }
  return i;
}

// The text a Log4j lookup body evaluates to, as far as the name: nested
// lookups replaced by their default (${::-j}, ${env:X:-j}) or their
// argument (${lower:J}), unknown variables by nothing. A fixed stack, not
// recursion. Returns the length written to out.
size_t NormaliseLookup(std::string_view body, char (&out)[kLookupText], size_t* depth_seen) {
  char level[kLookupDepth][kLookupText];
  size_t len[kLookupDepth] = {};
  size_t depth = 0;
  *depth_seen = 0;
  auto put = [&](size_t d, char c) {
    if (len[d] < kLookupText) level[d][len[d]++] = c;
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '$' && i + 1 < body.size() && body[i + 1] == '{') {
      ++i;
      if (depth + 1 < kLookupDepth) {
        ++depth;
        len[depth] = 0;
        if (depth > *depth_seen) *depth_seen = depth;
      }
      continue;
    }
    if (c == '}' && depth > 0) {
      const std::string_view inner(level[depth], len[depth]);
      std::string_view value;
      if (const size_t dflt = inner.find(":-"); dflt != std::string_view::npos) {
        value = inner.substr(dflt + 2);
      } else if (const size_t colon = inner.rfind(':'); colon != std::string_view::npos) {
        value = inner.substr(colon + 1);
      }
      --depth;
      for (char v : value) put(depth, v);
      continue;
    }
    put(depth, static_cast<char>(Lower(static_cast<unsigned char>(c))));
  }
  for (size_t k = 0; k < len[0]; ++k) out[k] = level[0][k];
  return len[0];
}

// ${7*7}, {{ 7 * 7 }}: two numbers and an arithmetic operator only.
bool ArithmeticProbe(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == '{' || IsBlank(static_cast<unsigned char>(body[i])))) ++i;
  size_t numbers = 0;
  size_t ops = 0;
  while (i < body.size() && body[i] != '}') {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (IsDigit(c)) {
      ++numbers;
      while (i < body.size() && IsDigit(static_cast<unsigned char>(body[i]))) ++i;
      continue;
    }
    if (c == '*' || c == '+' || c == '-' || c == '/') {
      ++ops;
    } else if (!IsBlank(c)) {
      return false;
    }
    ++i;
  }
  while (i < body.size() && (body[i] == '}' || IsBlank(static_cast<unsigned char>(body[i])))) ++i;
  return i == body.size() && numbers == 2 && ops == 1;
}

// An expression opened at in[i] ("${", "#{", "%{", "*{", "{{"); *next is
// where the scan continues (past the body: anything nested was read).
bool JudgeExpression(std::string_view in, size_t i, size_t open_len, int level, size_t* next,
                     DetectResult* out) {
  const size_t body_begin = i + open_len;
  const size_t body_end = BodyEnd(in, body_begin);
  *next = body_end;
  const std::string_view body = in.substr(body_begin, body_end - body_begin);
  const size_t frag_end = body_end < in.size() ? body_end + 1 : body_end;
  if (in[i] == '$') {
    char norm[kLookupText];
    size_t depth = 0;
    const std::string_view name(norm, NormaliseLookup(body, norm, &depth));
    if (HasAt(name, 0, "jndi:") || HasAt(name, 0, "j:")) {
      *out = Hit("jndi-lookup", kWhyJndi, i, frag_end);
      return true;
    }
    for (std::string_view l : kLookups) {
      if (HasAt(name, 0, l)) {
        *out = Hit("lookup", kWhyLookup, i, frag_end);
        return true;
      }
    }
    // ${${::-j}...}: lookups nested only to spell something.
    if (depth > 0 && body.find(":-") != std::string_view::npos) {
      *out = Hit("lookup", kWhyLookup, i, frag_end);
      return true;
    }
  }
  for (std::string_view m : kElMarkers) {
    if (Find(body, m) != std::string_view::npos) {
      *out = Hit("expression-language", kWhyEl, i, frag_end);
      return true;
    }
  }
  // A probe harms nothing by itself: level 2 and up.
  if (level >= 2 && ArithmeticProbe(body)) {
    *out = Hit("template-probe", kWhyProbe, i, frag_end);
    return true;
  }
  return false;
}

// A class name followed by what code puts after one.
bool CodePositionAfter(std::string_view in, size_t end) {
  const unsigned char c = At(in, end);
  if (c == '.') return IsAlpha(At(in, end + 1));
  return c == '(' || c == ')' || c == '"' || c == '\'' || c == '@' || c == '[' || c == ']' ||
         c == ';' || c == ',' || c == '}' || c == '`';
}

bool PrevIsWordOrDot(std::string_view in, size_t i) {
  if (i == 0) return false;
  const unsigned char p = At(in, i - 1);
  return IsWord(p) || p == '$';
}

bool AtTokenBoundary(std::string_view in, size_t i) {
  // Inside a longer base64 or hex run, or as a tag name, it is no stream.
  return i == 0 || !(IsAlpha(At(in, i - 1)) || IsDigit(At(in, i - 1)) || At(in, i - 1) == '+' ||
                     At(in, i - 1) == '/' || At(in, i - 1) == '<');
}

// The whole value is a dotted name (identifier segments) under one of
// kTypeRoots with at least one segment after the root.
bool TypeIdValue(std::string_view in) {
  if (in.size() > 256) return false;
  size_t root = 0;
  for (std::string_view r : kTypeRoots) {
    if (in.size() > r.size() && HasAt(in, 0, r)) root = r.size();
  }
  if (root == 0) return false;
  // A package alone (java.io) names no class: a class name is capitalised
  // or a second segment follows.
  bool platform = false;
  for (std::string_view r : kPlatformRoots) platform = platform || HasAt(in, 0, r);
  const size_t dot = in.find('.', root);
  if (platform && dot == std::string_view::npos && !(At(in, root) >= 'A' && At(in, root) <= 'Z')) return false;
  bool segment_start = true;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = At(in, i);
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (!(IsAlpha(c) || c == '_' || c == '$' || (!segment_start && IsDigit(c)))) return false;
    segment_start = false;
  }
  return !segment_start;
}

// A superglobal's name at in[i] ('$'), case ignored: the position after
// it, or 0. ("$_S ERVER" is no PHP: a name with blanks inside is text.)
size_t SuperglobalEnd(std::string_view in, size_t i) {
  for (std::string_view g : kSuperglobals) {
    if (HasAt(in, i, g) && !IsWord(At(in, i + g.size()))) return i + g.size();
  }
  return 0;
}

// Before in[i]: blanks and /* */ comments skipped backwards; the position
// just past the last byte before them.
size_t SkipBlanksBack(std::string_view in, size_t i) {
  for (int comments = 0; comments < 4; ++comments) {
    while (i > 0 && IsBlank(At(in, i - 1))) --i;
    if (i < 4 || in[i - 1] != '/' || in[i - 2] != '*') return i;
    const size_t from = i > 2 + kMaxComment ? i - 2 - kMaxComment : 0;
    const size_t open = in.substr(from, i - 2 - from).rfind("/*");
    if (open == std::string_view::npos) return i;
    i = from + open;
  }
  return i;
}

// The opener matching the closer at in[close] (')' ']' '}'), looked for
// at most `window` bytes back; npos if none.
size_t OpenerBack(std::string_view in, size_t close, size_t window) {
  const char want = in[close] == ')' ? '(' : in[close] == ']' ? '[' : '{';
  size_t depth = 0;
  for (size_t k = close + 1; k-- > 0 && close - k <= window;) {
    const char c = in[k];
    if (c == in[close]) ++depth;
    if (c == want && --depth == 0) return k;
  }
  return std::string_view::npos;
}

// The inside of a callee group, in[b, e): names, numbers, quoted strings,
// '.', brackets and parentheses only (no ',' ';' '=' '{', so a function
// literal or an argument list is none), never two names or strings side by
// side ("see above" is prose), no empty "()" (a call of its own). Whether
// it builds a name: a concatenation, a string, an index or nested groups,
// or one name alone ((x) where x is a constant).
bool BuildsName(std::string_view in, size_t b, size_t e) {
  bool operand = false;  // the last token was a name, number or string
  bool builds = false;
  size_t tokens = 0;
  for (size_t k = b; k < e;) {
    const unsigned char c = At(in, k);
    if (IsBlank(c)) {
      ++k;
      continue;
    }
    ++tokens;
    if (c == '\'' || c == '"') {
      const size_t close = in.substr(k + 1, e - k - 1).find(static_cast<char>(c));
      if (close == std::string_view::npos || operand) return false;
      k += close + 2;
      operand = builds = true;
      continue;
    }
    if (IsWord(c)) {
      if (operand) return false;
      while (k < e && IsWord(At(in, k))) ++k;
      operand = true;
      continue;
    }
    if (c == '(' && At(in, k + 1) == ')') return false;
    if (c == '.' || c == '[' || c == ']' || c == '(' || c == ')') {
      builds = true;
      operand = c == ']' || c == ')';
      ++k;
      continue;
    }
    return false;
  }
  return builds || tokens == 1;
}

// in[p] is a '(' whose argument is a string or a variable; true when what
// is called is built rather than named: a group that builds a name, with
// any indexes after it ((sy.(st).em)('x'), (['system'])[0]('x'), (x)('x'),
// {[system][0]}('x')), or a string concatenated to others ("sys"."tem"
// ('x')). A group whose '(' follows a name is a call's argument list
// (require('debug')('app')), not a group.
bool BuiltCallAt(std::string_view in, size_t p) {
  const size_t arg = SkipPhpBlanks(in, p + 1);
  const unsigned char a = At(in, arg);
  if (!(a == '\'' || a == '"' || (a == '$' && (IsAlpha(At(in, arg + 1)) || At(in, arg + 1) == '_')))) return false;
  size_t k = SkipBlanksBack(in, p);
  if (k == 0) return false;
  // A string concatenated: "sys"."tem" (
  if (in[k - 1] == '\'' || in[k - 1] == '"') {
    const size_t from = k > 65 ? k - 65 : 0;
    const size_t open = in.substr(from, k - 1 - from).rfind(in[k - 1]);
    if (open == std::string_view::npos) return false;
    const size_t before = SkipBlanksBack(in, from + open);
    return before > 0 && in[before - 1] == '.' && BuildsName(in, from + open, k);
  }
  // Indexes after the group: (z)[0][0](
  for (int indexes = 0; indexes < 4 && in[k - 1] == ']'; ++indexes) {
    const size_t open = OpenerBack(in, k - 1, 32);
    if (open == std::string_view::npos) return false;
    const size_t before = SkipBlanksBack(in, open);
    if (before == 0 || (in[before - 1] != ']' && in[before - 1] != ')' && in[before - 1] != '}')) {
      // The first of them is the group itself: ['system'][0](.
      return indexes > 0 && BuildsName(in, open + 1, k - 1) && open + 1 < k - 1 && in[open + 1] != ']';
    }
    k = before;
  }
  if (in[k - 1] != ')' && in[k - 1] != '}') return false;
  const size_t open = OpenerBack(in, k - 1, 128);
  if (open == std::string_view::npos || open + 1 >= k - 1) return false;
  const size_t before = SkipBlanksBack(in, open);
  if (before > 0 && (IsWord(At(in, before - 1)) || in[before - 1] == ']' || in[before - 1] == ')') && in[open] == '(')
    return false;
  return BuildsName(in, open + 1, k - 1);
}

// JavaScript that turns a string into code at the word in[i, end): eval( of
// a string built from character codes or decoded (String.fromCharCode,
// atob, Buffer.from, unescape), "new Function(" (blanks allowed), and
// "module.exports =" (an injected module body) where it starts the value,
// anywhere at sensitivity 3. A snippet that evaluates its own text
// ("eval(code)") passes: its argument says nothing. The end of the
// fragment, or 0.
size_t NodeCodeEnd(std::string_view in, size_t i, size_t end, int level) {
  const std::string_view word = in.substr(i, end - i);
  if (word == "eval") {
    const size_t open = SkipBlanks(in, end);
    if (At(in, open) != '(') return 0;
    const size_t arg = SkipBlanks(in, open + 1);
    for (std::string_view d : {std::string_view("string.fromcharcode"), std::string_view("atob("),
                               std::string_view("buffer.from("), std::string_view("unescape("),
                               std::string_view("decodeuricomponent(")}) {
      if (HasAt(in, arg, d)) return arg + d.size();
    }
    return 0;
  }
  if (word == "new") {
    const size_t f = SkipBlanks(in, end);
    if (f == end || in.substr(f, 8) != "Function" || IsWord(At(in, f + 8))) return 0;
    const size_t open = SkipBlanks(in, f + 8);
    return At(in, open) == '(' ? open + 1 : 0;
  }
  if (word == "module" && HasAt(in, end, ".exports") && !IsWord(At(in, end + 8))) {
    const size_t eq = SkipBlanks(in, end + 8);
    if (At(in, eq) != '=' || At(in, eq + 1) == '=') return 0;
    size_t lead = i;
    while (lead > 0 && IsBlank(At(in, lead - 1))) --lead;
    return lead == 0 || level >= 3 ? eq + 1 : 0;
  }
  return 0;
}

// After a PHP variable at in[i] ('$'): its name or ${...}, then index,
// brace and member accessors; the position after them, or 0 when there is
// no variable.
size_t PhpVariableEnd(std::string_view in, size_t i) {
  size_t j = i + 1;
  // "$ {expr}": PHP's '$' is a token of its own; blanks may follow it.
  if (IsBlank(At(in, j)) && At(in, SkipBlanks(in, j)) == '{') j = SkipBlanks(in, j);
  if (At(in, j) == '{') {
    const size_t close = FindWithin(in, '}', j, 128);
    if (close == std::string_view::npos) return 0;
    j = close + 1;
  } else {
    if (!(IsAlpha(At(in, j)) || At(in, j) == '_')) return 0;
    while (j < in.size() && IsWord(At(in, j))) ++j;
  }
  for (int accessors = 0; accessors < 8; ++accessors) {
    // Comments and blanks between the accessors: $a/*x*/[5] #y\n ['d'].
    const size_t gap = SkipPhpBlanks(in, j);
    const unsigned char c = At(in, gap);
    if (c == '[' || c == '{' || (c == '-' && At(in, gap + 1) == '>') || (c == ':' && At(in, gap + 1) == ':')) j = gap;
    if (c == '[' || c == '{') {
      // Balanced: $__[$_[1]] indexes with another variable.
      const char close_c = c == '[' ? ']' : '}';
      size_t depth = 0;
      size_t close = std::string_view::npos;
      for (size_t k = j; k < in.size() && k - j < 64; ++k) {
        if (in[k] == static_cast<char>(c)) ++depth;
        if (in[k] == close_c && --depth == 0) {
          close = k;
          break;
        }
      }
      if (close == std::string_view::npos) break;
      j = SkipBlanks(in, close + 1);
    } else if ((c == '-' && At(in, j + 1) == '>') || (c == ':' && At(in, j + 1) == ':')) {
      size_t k = j + 2;
      if (At(in, k) == '$') ++k;
      const size_t name = k;
      while (k < in.size() && IsWord(At(in, k))) ++k;
      if (k == name) break;
      j = k;
    } else {
      break;
    }
  }
  return j;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;  // '-' and '_': the URL-safe alphabet
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Whether decoded bytes buf[0, n) hold a needle starting before `limit`.
// Node.js reads only its serialiser's marker.
bool HoldsNeedle(const unsigned char* buf, size_t n, size_t limit, bool node) {
  const std::string_view d(reinterpret_cast<const char*>(buf), n);
  for (size_t p = 0; p < limit && p < n; ++p) {
    const unsigned char c = Lower(buf[p]);
    if (node) {
      if (c == '_' && d.substr(p, 13) == "_$$ND_FUNC$$_") return true;
      continue;
    }
    if (c != 0xac && c != 'p' && c != 'g' && c != 'i' && c != 'c' && c != 'f' && c != 'w' && c != 's' &&
        c != 't' && c != 'j')
      continue;
    for (std::string_view needle : kBase64Needles) {
      if (static_cast<unsigned char>(needle[0]) == c && HasAt(d, p, needle)) return true;
    }
  }
  return false;
}

// A run of base64 characters decoded as if `align` sextets preceded it,
// searched in windows that overlap by the longest needle.
bool Base64RunHolds(std::string_view run, size_t align, bool node) {
  constexpr size_t kWindow = 256;
  constexpr size_t kKeep = 32;  // > the longest needle
  unsigned char buf[kWindow];
  size_t n = 0;
  uint32_t bits = 0;
  size_t nbits = (align * 6) % 8;
  for (unsigned char ch : run) {
    bits = (bits << 6) | static_cast<uint32_t>(Base64Value(ch));
    nbits += 6;
    if (nbits < 8) continue;
    nbits -= 8;
    buf[n++] = static_cast<unsigned char>(bits >> nbits);
    bits &= (1u << nbits) - 1;
    if (n == kWindow) {
      if (HoldsNeedle(buf, n, n - kKeep, node)) return true;
      for (size_t k = 0; k < kKeep; ++k) buf[k] = buf[n - kKeep + k];
      n = kKeep;
    }
  }
  return HoldsNeedle(buf, n, n, node);
}

// The run decodes (at some alignment) to one of kBase64Alone and little else.
bool Base64RunIsName(std::string_view run) {
  for (std::string_view name : kBase64Alone) {
    if (run.size() > (name.size() + 2) * 4 / 3 + 2) continue;
    for (size_t align = 0; align < 4; ++align) {
      unsigned char buf[64];
      size_t n = 0;
      uint32_t bits = 0;
      size_t nbits = (align * 6) % 8;
      for (unsigned char ch : run) {
        bits = (bits << 6) | static_cast<uint32_t>(Base64Value(ch));
        nbits += 6;
        if (nbits < 8) continue;
        nbits -= 8;
        if (n < sizeof buf) buf[n++] = static_cast<unsigned char>(bits >> nbits);
        bits &= (1u << nbits) - 1;
      }
      const std::string_view d(reinterpret_cast<const char*>(buf), n);
      for (size_t p = 0; p + name.size() <= n && p <= 2; ++p) {
        if (HasAt(d, p, name)) return true;
      }
    }
  }
  return false;
}

// Runs of base64 in the input that could be one (six characters or more,
// lowercase and, past the first, uppercase letters, as an encoding of text
// or binary almost always has; a capitalised word is none); the first
// whose decoding holds a needle (Java's, or with `node` node-serialize's
// marker).
bool Base64Hit(std::string_view in, bool node, size_t* begin, size_t* end) {
  size_t i = 0;
  while (i < in.size()) {
    if (Base64Value(At(in, i)) < 0 || At(in, i) == '-' || At(in, i) == '_') {
      ++i;
      continue;
    }
    size_t j = i;
    bool upper = false, lower = false;
    while (j < in.size() && Base64Value(At(in, j)) >= 0) {
      const unsigned char c = At(in, j);
      upper = upper || (j > i && c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
      ++j;
    }
    const std::string_view run = in.substr(i, j - i);
    if (run.size() >= 6 && lower && upper) {
      for (size_t align = 0; align < 4; ++align) {
        if (Base64RunHolds(run, align, node)) {
          *begin = i;
          *end = j;
          return true;
        }
      }
      if (!node && Base64RunIsName(run)) {
        *begin = i;
        *end = j;
        return true;
      }
    }
    i = j;
  }
  return false;
}

// w (lowercase) names a function of the lists; `member` when a '.', "->"
// or "::" stands before it.
bool IsPhpFunction(std::string_view w, bool member) {
  for (std::string_view f : kPhpCalls) {
    if (f == w) return true;
  }
  if (member) return false;
  for (std::string_view f : kPhpGlobalCalls) {
    if (f == w) return true;
  }
  // The POSIX extension: user, group and process calls a web shell probes
  // the host with (posix_getegid, posix_setuid, ...).
  return w.size() > 6 && w.starts_with("posix_");
}

bool IsEnglishName(std::string_view w) {
  for (std::string_view e : kPhpWordNames) {
    if (e == w) return true;
  }
  return false;
}

// A setting can start here: the value's start (after blanks), a new line,
// a ';' or '&' between settings, or php-cgi's "-d".
bool IniContext(std::string_view in, size_t i) {
  size_t k = i;
  while (k > 0 && (At(in, k - 1) == ' ' || At(in, k - 1) == '\t')) --k;
  if (k == 0) return true;
  const unsigned char p = At(in, k - 1);
  if (p == '\n' || p == ';' || p == '&') return true;
  return k >= 2 && k < i && p == 'd' && in[k - 2] == '-' && (k == 2 || IsBlank(At(in, k - 3)));
}

// A PHP setting of kPhpIniNames at in[i] given a value: its end past '=',
// or 0.
size_t IniSettingEnd(std::string_view in, size_t i) {
  for (std::string_view name : kPhpIniNames) {
    if (!HasAt(in, i, name)) continue;
    size_t j = i + name.size();
    if (name.back() == '.') {
      const size_t key = j;
      while (j < in.size() && j - key < 64 && (IsWord(At(in, j)) || At(in, j) == '.')) ++j;
      if (j == key) continue;
    } else if (IsWord(At(in, j)) || At(in, j) == '.') {
      continue;
    }
    j = SkipBlanks(in, j);
    if (At(in, j) == '=' && At(in, j + 1) != '=') return j + 1;
  }
  return 0;
}

}  // namespace

CodeInjectionResult DetectScriptUpload(std::string_view name) {
  // Windows and some servers drop trailing dots, blanks and the default
  // stream's name: "a.php..", "a.php ", "a.php::$DATA" are stored as a.php.
  for (;;) {
    if (!name.empty() && (name.back() == '.' || IsBlank(static_cast<unsigned char>(name.back())))) {
      name.remove_suffix(1);
    } else if (name.size() > 7 && HasAt(name, name.size() - 7, "::$data")) {
      name.remove_suffix(7);
    } else {
      break;
    }
  }
  const size_t base = name.find_last_of("/\\");
  if (base != std::string_view::npos) name.remove_prefix(base + 1);
  // Every extension after the first dot counts: a server that maps handlers
  // by any extension runs a.php.jpg as PHP.
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    size_t e = dot + 1;
    while (e < name.size() && name[e] != '.') ++e;
    const std::string_view ext = name.substr(dot + 1, e - dot - 1);
    const bool php = (ext.size() == 3 && (HasAt(ext, 0, "php") || HasAt(ext, 0, "pht"))) ||
                     (ext.size() == 4 && HasAt(ext, 0, "php") && At(ext, 3) >= '3' && At(ext, 3) <= '8') ||
                     (ext.size() == 4 && (HasAt(ext, 0, "phar") || HasAt(ext, 0, "phps"))) ||
                     (ext.size() == 5 && HasAt(ext, 0, "phtml"));
    if (php) return Hit("php-upload", kWhyScriptUpload, dot, e);
  }
  return {};
}

CodeInjectionResult DetectCodeInjection(std::string_view in, int level, unsigned languages) {
  const bool php = (languages & kCodePhp) != 0;
  const bool java = (languages & kCodeJava) != 0;
  const bool node = (languages & kCodeNode) != 0;
  if (php && RegexEvalValue(in)) return Hit("php-regex-eval", kWhyRegexEval, 0, in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = At(in, i);
    const unsigned char d = At(in, i + 1);
    // $f(...), ${$a->b}(...), $x[0]{1}(...), ($f)(...): a variable called.
    if (php && c == '$') {
      const size_t end = PhpVariableEnd(in, i);
      bool superglobal = false;
      for (std::string_view g : kSuperglobals) superglobal = superglobal || (HasAt(in, i, g) && !IsWord(At(in, i + g.size())));
      // Blanks or comments before the '(' need an argument that is code
      // or a number: "$HOME (your folder)" is prose.
      const size_t open = end == 0 ? 0 : SkipPhpBlanks(in, end);
      const bool called =
          end != 0 && At(in, open) == '(' &&
          (open == end || CodeArgument(in, open + 1) || NumberArgument(in, open + 1));
      if (called) {
        return superglobal ? Hit("php-superglobal-call", kWhySuperglobal, i, open + 1)
                           : Hit("php-variable-call", kWhyVariableCall, i, open + 1);
      }
      if (end != 0 && At(in, end) == ')' && i > 0 && in[i - 1] == '(' && At(in, end + 1) == '(')
        return Hit("php-variable-call", kWhyVariableCall, i - 1, end + 2);
    }
    // Expression languages and lookups.
    if (java && d == '{' && (c == '$' || c == '#' || c == '%' || c == '*' || c == '{')) {
      size_t next = i + 2;
      DetectResult r;
      if (JudgeExpression(in, i, 2, level, &next, &r)) return r;
      i = next > i ? next : i + 1;
      continue;
    }
    if (php && c == '<' && d == '?') {
      if (HasAt(in, i + 2, "php") || At(in, i + 2) == '=')
        return Hit("php-tag", kWhyPhpTag, i, i + (At(in, i + 2) == '=' ? 3 : 5));
    }
    if (php && c == '$' && (d == '_' || Lower(d) == 'g')) {
      if (const size_t name_end = SuperglobalEnd(in, i); name_end != 0) {
        size_t j = SkipBlanks(in, name_end);
        // $_GET['a'] or $_GET{'a'}, then a call.
        bool subscript = false;
        if (At(in, j) == '[' || At(in, j) == '{') {
          const char close = At(in, j) == '[' ? ']' : '}';
          const size_t k = FindWithin(in, close, j, 128);
          if (k != std::string_view::npos) {
            j = SkipBlanks(in, k + 1);
            subscript = true;
          }
        }
        if (At(in, j) == '(' || At(in, j) == '`')
          return Hit("php-superglobal-call", kWhySuperglobal, i, j + 1);
        // Read, not called: PHP code that starts the value (what lands in
        // an eval or an include of a written file), or a superglobal's name
        // alone (a parameter that overwrites it where the application
        // extracts its request into variables). Inside longer text it is a
        // snippet in a post: sensitivity 3.
        size_t lead = i;
        while (lead > 0 && (IsBlank(At(in, lead - 1)) || At(in, lead - 1) == '@')) --lead;
        size_t rest = name_end;
        while (rest < in.size() && (IsBlank(At(in, rest)) || At(in, rest) == ';')) ++rest;
        const bool starts = lead == 0;
        if (subscript && (starts || level >= 3)) return Hit("php-superglobal", kWhySuperglobalRead, i, j);
        if (starts && rest == in.size()) return Hit("php-superglobal", kWhySuperglobalRead, i, name_end);
      }
    }
    if (php && (c == 'O' || c == 'C') && d == ':' && !PrevIsWordOrDot(in, i) && PhpObjectAt(in, i)) {
      return Hit("php-object", kWhyPhpObject, i, i + 2);
    }
    // Serialised object markers at the start of a token.
    if (java && c == 0xac && d == 0xed && At(in, i + 2) == 0 && At(in, i + 3) == 5) {
      return Hit("serialized-object", kWhySerialized, i, i + 4);
    }
    // A hex stream (aced0005) is rare in a request and holds no byte that
    // marks it: read at level 3 only.
    if (java && AtTokenBoundary(in, i) &&
        ((c == 'r' && HasAt(in, i, "ro0ab") && in.substr(i, 5) == "rO0AB") ||
         (level >= 3 && HasAt(in, i, "aced0005")) || (c == 'A' && in.substr(i, 12) == "AAEAAAD/////"))) {
      return Hit("serialized-object", kWhySerialized, i, i + (c == 'r' ? 5 : c == 'A' ? 12 : 8));
    }
    if (node && c == '_' && in.substr(i, 13) == "_$$ND_FUNC$$_") {
      return Hit("serialized-object", kWhySerialized, i, i + 13);
    }
    // funcster's key for a serialised function: deserialising it compiles
    // the function's text.
    if (node && c == '_' && HasAt(in, i, "__js_function") && !IsWord(At(in, i + 13)) &&
        (i == 0 || !IsWord(At(in, i - 1)))) {
      return Hit("serialized-object", kWhySerialized, i, i + 13);
    }
    if (node && c == '_' && HasAt(in, i, "__proto__")) {
      const unsigned char before = i > 0 ? At(in, i - 1) : 0;
      const unsigned char after = At(in, i + 9);
      // The whole value: a JSON key or a parameter an application uses as
      // a key (obj[key] = value).
      if ((i == 0 && in.size() == 9) ||std::string_view("[.\"'").find(static_cast<char>(before)) != std::string_view::npos ||
          std::string_view("[.]\"'=").find(static_cast<char>(after)) != std::string_view::npos) {
        return Hit("prototype-pollution", kWhyProto, i, i + 9);
      }
    }
    if (php && c == '(' && i > 0 && BuiltCallAt(in, i)) return Hit("php-built-call", kWhyBuiltCall, i, i + 1);
    if (!IsAlpha(c) || PrevIsWordOrDot(in, i)) {
      ++i;
      continue;
    }
    // A word start.
    const size_t end = WordEnd(in, i);
    const std::string_view word = in.substr(i, end - i);
    const unsigned char lc = Lower(c);
    if (node && lc == 'c' && HasAt(word, 0, "constructor") && word.size() == 11) {
      // constructor.constructor, constructor['constructor'],
      // [constructor][prototype].
      size_t j = end;
      size_t glue = 0;
      while (glue < 4 && std::string_view(".[]'\"").find(At(in, j)) != std::string_view::npos &&
             j < in.size()) {
        ++j;
        ++glue;
      }
      if (glue > 0 && HasAt(in, j, "constructor") && !IsWord(At(in, j + 11))) {
        return Hit("constructor-escape", kWhyConstructor, i, j + 11);
      }
      if (glue > 0 && HasAt(in, j, "prototype") && !IsWord(At(in, j + 9)) && At(in, end) != '.') {
        return Hit("prototype-pollution", kWhyProto, i, j + 9);
      }
    }
    if (node && lc == 'c' && HasAt(word, 0, "child_process") && word.size() == 13 && i > 0 &&
        (in[i - 1] == '\'' || in[i - 1] == '"' || in[i - 1] == '`')) {
      return Hit("node-module", kWhyNodeModule, i, end);
    }
    if (node) {
      if (const size_t e = NodeCodeEnd(in, i, end, level); e != 0) return Hit("node-code", kWhyNodeCode, i, e);
    }
    if (node && lc == 'p' && word.size() == 7 && HasAt(word, 0, "process") && At(in, end) == '.' &&
        (HasAt(in, end + 1, "mainmodule") || HasAt(in, end + 1, "binding(") ||
         HasAt(in, end + 1, "dlopen("))) {
      return Hit("node-module", kWhyNodeModule, i, end + 1 + WordEnd(in, end + 1) - (end + 1));
    }
    // Java classes by their dotted names (a word followed by '.' or '('),
    // or the long single-word gadget names.
    const bool class_shaped = java && (level >= 3 || At(in, end) == '.' || At(in, end) == '(' ||
                                       word.size() >= 13 || (i > 1 && in[i - 1] == '.' && IsWord(At(in, i - 2))));
    for (std::string_view cls : kJavaClasses) {
      if (!class_shaped) break;
      if (Lower(static_cast<unsigned char>(cls[0])) != lc || !HasAt(in, i, cls)) continue;
      const size_t cend = i + cls.size();
      const bool complete = cls.back() == '(' || cls.back() == '.' || !IsWord(At(in, cend));
      // The whole value naming the class is a type id (polymorphic
      // deserialisation picks the class it names).
      // Level 1 wants code around it; below level 3 a name without a dot
      // alone is no type id (it may be a word); level 3 takes any mention.
      const bool whole = i == 0 && cend == in.size() && level >= 2 &&
                         (level >= 3 || cls.find('.') != std::string_view::npos);
      // A member of a dotted chain (x.InvokerTransformer) is in code too.
      const bool coded =
          level >= 3 || whole || cls.back() == '(' || cls.back() == '.' || CodePositionAfter(in, cend) ||
          (i > 0 && std::string_view("(\"'@=.").find(in[i - 1]) != std::string_view::npos);
      if (complete && coded) return Hit("java-class", kWhyJavaClass, i, cend);
    }
    // PHP calls (a word, then '(') and include/require.
    const unsigned char next = At(in, SkipBlanks(in, end));
    const bool call_shaped = next == '(';
    const bool value_shaped = next == ')' || next == ']' || next == '\'' || next == '"';
    if (php && IniContext(in, i)) {
      if (const size_t set = IniSettingEnd(in, i); set != 0) return Hit("php-ini", kWhyPhpIni, i, set);
    }
    if (php && word.size() <= 24 && (call_shaped || value_shaped || lc == 'i' || lc == 'r' || level >= 3)) {
      char lower[24];
      for (size_t k = 0; k < word.size(); ++k)
        lower[k] = static_cast<char>(Lower(static_cast<unsigned char>(word[k])));
      const std::string_view w(lower, word.size());
      if (w == "include" || w == "include_once" || w == "require" || w == "require_once") {
        size_t j = SkipBlanks(in, end);
        if (At(in, j) == '(') j = SkipBlanks(in, j + 1);
        const unsigned char q = At(in, j);
        if (q == '$' && (IsAlpha(At(in, j + 1)) || At(in, j + 1) == '_')) {
          return Hit("php-call", kWhyPhpCall, i, j + 1);
        }
        if (q == '\'' || q == '"') {
          const size_t close = FindWithin(in, static_cast<char>(q), j + 1, kMaxString);
          const std::string_view s =
              in.substr(j + 1, close == std::string_view::npos ? 0 : close - j - 1);
          if (!s.empty() &&
              (s.find("://") != std::string_view::npos || s.find("../") != std::string_view::npos ||
               Find(s, ".php") != std::string_view::npos || (!s.empty() && s[0] == '/'))) {
            return Hit("php-call", kWhyPhpCall, i, close + 1);
          }
        }
      }
      const bool member = i > 0 && (in[i - 1] == '.' || in[i - 1] == '>' || in[i - 1] == ':');
      if (IsPhpFunction(w, member)) {
        const size_t open = SkipBlanks(in, end);
        if (At(in, open) == '(') {
          // Level 3 takes a call of any argument: eval(1), system(ls). A
          // call opened where the value ends is the start of one the
          // application's own text completes.
          const bool hit = w == "preg_replace" ? RegexEvalArgument(in, open + 1)
                                                : level >= 3 || open + 1 == in.size() || CodeArgument(in, open + 1);
          if (hit) {
            return Hit(w == "preg_replace" ? "php-regex-eval" : "php-call",
                       w == "preg_replace" ? kWhyRegexEval : kWhyPhpCall, i, open + 1);
          }
        } else if (CalledAsValue(in, end)) {
          return Hit("php-variable-call", kWhyVariableCall, i, end);
        }
        // Sensitivity 3: the name alone, where it is no English word.
        if (level >= 3 && !member && !IsEnglishName(w)) return Hit("php-function-name", kWhyPhpName, i, end);
      }
    }
    i = end;
  }
  // A name no rule above knows, in the shape of a class a deserialiser
  // would load.
  if (java && level >= 2 && TypeIdValue(in)) return Hit("type-id", kWhyTypeId, 0, in.size());
  if (java && level >= 2) {
    size_t b = 0;
    size_t e = 0;
    if (Base64Hit(in, false, &b, &e)) return Hit("base64-gadget", kWhyBase64, b, e);
  }
  // node-serialize's marker base64-encoded, as a cookie that the
  // application decodes and unserialises carries it.
  if (node && level >= 2) {
    size_t b = 0;
    size_t e = 0;
    if (Base64Hit(in, true, &b, &e)) return Hit("serialized-object", kWhySerialized, b, e);
  }
  return {};
}

}  // namespace nb::detect
