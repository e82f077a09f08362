// Server-side code injection detection for the languages web servers run:
// PHP (open tags, calls of the functions that run code or commands with
// code-shaped arguments, superglobals called as functions, serialised
// objects, preg_replace's /e), Java (expression languages ${ } #{ } %{ }
// naming classes or runtime calls, JNDI and other lookups however nested,
// class names of runtime and deserialisation gadgets in code position,
// serialised object markers) and Node.js (child_process, process.mainModule,
// constructor.constructor escapes, __proto__ pollution). It judges the
// structure around a word (a call with arguments, a member chain, a lookup)
// rather than the word, so prose naming these functions passes; a pasted
// snippet that really calls them is flagged.
//
// Pure and allocation-free: fixed buffers (lookup nesting is a small fixed
// stack), bounded look-ahead, no recursion.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

using CodeInjectionResult = DetectResult;

// Rules (CodeInjectionResult::rule):
//   "php-tag"              <?php or <?=
//   "php-call"             eval, system, passthru, base64_decode, ... called
//                          with a variable, a string, another call or nothing;
//                          include/require of a URL, a path or a variable
//   "php-superglobal-call" $_GET[...](...): a request value called
//   "php-regex-eval"       preg_replace with the /e modifier, or a whole
//                          value that is a /.../e pattern
//   "php-object"           a serialised PHP object O:8:"stdClass":1:{
//   "jndi-lookup"          ${jndi:...}, however nested or case-changed
//   "lookup"               ${env:...}, ${sys:...}, ${lower:...} and other
//                          Log4j lookups, or nested ${::-x} obfuscation
//   "expression-language"  ${ } #{ } %{ } *{ } {{ }} holding class names,
//                          runtime or reflection calls, OGNL context names
//                          or Python template escapes
//   "template-probe"       ${7*7}, {{7*7}}: arithmetic probing a template
//   "java-class"           a runtime, reflection, naming or gadget class
//                          named in code position: java.lang.Runtime.
//                          getRuntime(), "java.lang.ProcessBuilder"
//   "serialized-object"    Java (rO0AB, aced0005, raw AC ED 00 05) or .NET
//                          (AAEAAAD/////) serialised object, node-serialize
//                          _$$ND_FUNC$$_
//   "node-module"          require('child_process'), process.mainModule,
//                          process.binding(
//   "constructor-escape"   constructor.constructor: the Function
//                          constructor reached from any object
//   "prototype-pollution"  __proto__ or [constructor][prototype] as a key
//   "base64-gadget"        base64 (any alignment, a fragment too) decoding to
//                          a Java stream header or a gadget class name
//
// `languages` picks the shapes read (the policy switches them apart): PHP
// (php-*), Java (lookups, expression languages and template probes,
// java-class, the Java and .NET serialised streams) and Node.js
// (node-module, constructor-escape, prototype-pollution, node-serialize's
// marker). `level` is the family's sensitivity: 1 leaves out
// "template-probe" and a class name as the whole value; 2 reads as
// described (a class name alone as the whole value only when dotted); 3
// adds any mention of a listed class, a PHP function of the list called
// with any argument, and hex streams (aced0005).
enum CodeLanguage : unsigned { kCodePhp = 1, kCodeJava = 2, kCodeNode = 4, kCodeAll = 7 };
CodeInjectionResult DetectCodeInjection(std::string_view input, int level = 2,
                                        unsigned languages = kCodeAll);

// The name of an uploaded file (a multipart file name, an X-Filename
// header) that a PHP server would run: an extension php, php3-php8, phtml,
// pht, phar or phps, after any dot (a.php.jpg), trailing dots, blanks and
// "::$DATA" dropped as the file system drops them. Rule "php-upload"; a
// name is no value to judge like the others ("index.php" as a page
// parameter is fine), so the check calls this for file names only.
CodeInjectionResult DetectScriptUpload(std::string_view file_name);

}  // namespace nb::detect
