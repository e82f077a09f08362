// SQL injection detection: a SQL lexer run once for each quoting context
// (bare, '...', "...", `...`), tokens folded to one character each, the
// fingerprint judged by kRules.
//
// Token characters of a fingerprint:
//   1  number or literal (true, false, null)    s  string literal
//   n  name (column, table, variable)            f  call of a known function,
//                                                   arguments folded in
//   k  statement keyword (select, insert, ...)   K  statement that changes or
//                                                   stalls the server (drop
//                                                   table, insert into, ...)
//   U  union [all|distinct] select               B  order by, group by, having
//   &  and, or, xor, &&, ||                      o  comparison (= < > like ...)
//   a  arithmetic or bit operator                c  comment reaching the end
//   S  select (also a 'k')                       i  in followed by '('
//   T  call of a stalling function with a number (sleep(5), benchmark(9,...))
//   X  a system catalogue or a dangerous procedure (information_schema,
//      xp_cmdshell, ...)
//   e  a known function opened at the very end of the input: "char("
//   A  as            F  from            W  where
//   q  back-quoted name (a catalogue written so is an X)
//   ]  a ')' whose '(' is not in the input: it closes the application's
//   h  a hex literal (0x616263), also a '1'
//   H  a string-building call with a hex literal among its arguments
//      (concat(0x7e,version())), also an 'f'
//   D  declare @variable                         E  execute immediate and a
//      (both also a 'k')                           quote
//   C  case when      w  when      t  then
//   '  a single quote opened at the very end of the input (also an 's')
//   ( ) , ; .  themselves                        x  anything else
#include "filter/detect/sqli.h"

#include <array>
#include <cstddef>

namespace nb::detect {
namespace {

// Context bits a rule applies to.
constexpr uint8_t kBare = 1u << 0;
constexpr uint8_t kQuoted = (1u << 1) | (1u << 2);
constexpr uint8_t kBacktick = 1u << 3;
constexpr uint8_t kAll = kBare | kQuoted | kBacktick;

// Where a rule's pattern must stand in a context's token stream.
enum class Match : uint8_t {
  kStart,     // the fingerprint starts with it
  kWhole,     // the fingerprint is it, nothing more
  kEnd,       // the token stream ends with it
  kAnywhere,  // any run of tokens; checked past the 16 the fingerprint keeps
};

struct Rule {
  std::string_view pattern;  // token characters; 'v' stands for any value (1 s n q f)
  uint8_t contexts;
  Match match;
  std::string_view why;
  // The pattern's last comparison must hold whatever the row: the two
  // literals equal under =, different under != (a tautology, not the
  // contradiction "11=1" that selects nothing).
  bool holds = false;
  // The lowest sensitivity that reads the rule: 3 for shapes a benign
  // application may also send (an operator alone, a statement that starts
  // a value).
  uint8_t level = 1;
  // The pattern's single operator must be a symbol or a word no form uses
  // as a choice (not "like", "and", "or"): for the operators alone.
  bool symbolic = false;
};

// The whole judgement. In a quoted context the first token is always the
// rest of the application's own literal ('s'), so a rule starting with 's'
// describes what comes right after the input closed that literal: text
// that merely contains an apostrophe (O'Brien, it's) continues with a name,
// never with an operator or a comment. The bare context has no such
// anchor, so its rules need a number first (where bare values are pasted)
// or a token pair that prose does not produce.
constexpr std::array kRules = {
    // Quoted contexts: what follows the breakout.
    Rule{"sc", kQuoted, Match::kStart, "literal closed and the rest of the query commented out: admin'--"},
    Rule{"s&vo", kQuoted, Match::kStart, "literal closed, then a logic operator and a comparison: ' or 1=1, ' or 'a'='a"},
    Rule{"s&vc", kQuoted, Match::kStart, "literal closed, a condition, the rest commented out: ' or 1--"},
    Rule{"s&f", kQuoted, Match::kStart, "literal closed, then a condition that calls a function: ' and sleep(5)"},
    Rule{"s&(k", kQuoted, Match::kStart, "literal closed, then a sub-query joined by a logic operator: '||(select ...)"},
    Rule{"s)&", kQuoted, Match::kStart, "literal and parenthesis closed, then a logic operator: ') or ('a'='a"},
    Rule{"s)K", kQuoted, Match::kStart, "literal and parenthesis closed, then a statement: ') waitfor delay"},
    Rule{"s);", kQuoted, Match::kStart, "literal and parenthesis closed, then a second statement: '); drop"},
    Rule{"s(k", kQuoted, Match::kStart, "literal closed, then a sub-query: ' (select load_file(...))"},
    Rule{"sof", kQuoted, Match::kStart, "literal closed and compared with a function call: \"=sleep(5)=\""},
    Rule{"s;k", kQuoted, Match::kStart, "literal closed, then a second statement: '; select ..."},
    Rule{"s;K", kQuoted, Match::kStart, "literal closed, then a second statement: '; drop table ..."},
    Rule{"sK", kQuoted, Match::kStart, "literal closed, then a statement such as waitfor delay"},
    Rule{"sB1", kQuoted, Match::kStart, "literal closed, then order/group by a column number (column count probe)"},
    Rule{"saf", kQuoted, Match::kStart, "literal closed, then a function joined arithmetically: '+sleep(5)+'"},
    Rule{"sa(k", kQuoted, Match::kStart, "literal closed, then a sub-query joined arithmetically: '-(select ...)-'"},
    // Bare context: a number followed by SQL structure.
    Rule{"1&vo", kBare, Match::kStart, "number, logic operator and a comparison: 1 or 1=1 (not: 1 or 2 items)"},
    Rule{"1&f", kBare, Match::kStart, "number and a condition that calls a function: 1 and sleep(5)"},
    Rule{"1)&vo", kBare, Match::kStart, "number, closing parenthesis, then a tautology: 1) or 1=1"},
    Rule{"1)&(vo", kBare, Match::kStart, "number, closing parenthesis, then a tautology: 1) or (1=1"},
    Rule{"1;k", kBare, Match::kStart, "number, then a second statement: 1; select ..."},
    Rule{"1af", kBare, Match::kStart, "number joined arithmetically with a function call: 1-sleep(5)"},
    // The value pasted inside an IN (...) list or a call: the list closed,
    // then what an injection appends.
    Rule{"1)&f", kBare, Match::kStart, "number, list closed, a condition that calls a function: 1) and sleep(5)"},
    Rule{"1);k", kBare, Match::kStart, "number, list closed, a second statement: 1); select ..."},
    Rule{"1)B1", kBare, Match::kStart, "number, list closed, order by a column number: 1) order by 3"},
    // A value that starts with a logic operator is appended to the
    // application's own condition; followed by a comparison with a
    // number, a string or a parenthesis it rewrites that condition.
    // Prose that starts with "and"/"or" compares words, not values:
    // "and time = money" (&non) passes.
    Rule{"&vo1", kBare, Match::kStart, "appended condition: and 1=2, or x = 0)"},
    Rule{"&vos", kBare, Match::kStart, "appended condition against a string: and name = '..."},
    Rule{"&vo(", kBare, Match::kStart, "appended condition against a sub-expression: and 7639=("},
    Rule{"&voa1", kBare, Match::kStart, "appended condition: and x=-1, or l=!0"},
    Rule{"&(vo", kBare, Match::kStart, "appended parenthesised condition: or (7319=8742), &&(e=="},
    Rule{"&voc", kBare, Match::kStart, "appended condition, rest commented out"},
    Rule{"&1o", kBare, Match::kStart, "appended condition on a number: or 1=' (the value ends mid-comparison)"},
    // A value that starts with a statement separator and a statement.
    Rule{";k", kBare, Match::kStart, "a second statement appended: ;update users, ;drop"},
    // IN lists and sub-queries: in (1,2), in ( select.
    Rule{"i(1,1", kBare, Match::kStart, "an IN list of numbers appended to a condition: in (0,1)"},
    Rule{"i(s,s", kBare, Match::kStart, "an IN list of strings appended to a condition"},
    // A value that is nothing but a comparison of two literals that holds
    // for every row: the tautology of a blind probe pasted where the
    // application expects a condition or a column list. A comparison with
    // a name ("x=1", "size > 10") is a filter a user may type; literals
    // compared have no use.
    Rule{"1o1", kBare, Match::kWhole, "a condition of two literals that always holds: 1=1, 11!=1", true},
    Rule{"sos", kBare, Match::kWhole, "a condition of two strings that always holds: '1'='1", true},
    Rule{"v,1o1", kBare, Match::kWhole, "an always-true condition appended to a list: b,1=1", true},
    // A condition appended and left open for the application's own rest:
    // "or x ==", "and a !=" (prose does not end on a comparison operator).
    Rule{"&vo", kBare, Match::kWhole, "appended condition left open at the end: or x ==, && path !="},
    Rule{"B1o", kBare, Match::kStart, "having/order by a number compared: HAVING 1="},
    Rule{"kv;c", kBare, Match::kStart, "a statement on one name, ended, the rest commented out: DROP t;--"},
    // A column alias and FROM after a parenthesis the value did not open
    // (']': a ')' without its '(' in the value) or after the closing of the
    // application's back-quoted name: the select list of the query the
    // value was pasted into, ended and followed by a source of rows. The
    // stream has to end there (or after one name) as the fragment of a
    // query does; prose goes on ("(2) as gifts from my aunt" is balanced
    // anyway).
    Rule{"]AvF", kBare, Match::kEnd, "the application's select list closed, aliased, then FROM: ) AS t FROM"},
    Rule{"]AvFv", kBare, Match::kEnd, "the application's select list closed, aliased, then FROM a table"},
    // The application's back-quoted column closed, compared, its
    // parenthesis closed and a condition added: ` < 0) AND `. Markdown's
    // code spans go on with a name after the closing back quote.
    Rule{"qov)&", kBacktick, Match::kStart, "the application's back-quoted name closed, compared, then a condition"},
    Rule{"qAvF", kBacktick, Match::kStart, "the application's back-quoted column closed, aliased, then FROM"},
    // A value that starts with FROM, a table and a clause is the tail of
    // the application's select: the value rewrote where its rows come
    // from. A snippet people post starts with SELECT, not with FROM.
    Rule{"FvWvo", kBare, Match::kStart, "the tail of a select: FROM t WHERE name ="},
    Rule{"FvWf", kBare, Match::kStart, "the tail of a select: FROM t WHERE CONVERT(...)"},
    Rule{"FvWv.vo", kBare, Match::kStart, "the tail of a select: FROM t WHERE t.id ="},
    Rule{"FvBn", kBare, Match::kStart, "the tail of a select: FROM t GROUP BY c"},
    Rule{"Fq.q", kBare, Match::kStart, "the tail of a select: FROM `db`.`table`"},
    // A sub-query opened where the value ends: the application's query
    // goes on inside it.
    Rule{"(S", kBare, Match::kEnd, "a sub-query opened at the end of the value: name=(select"},
    // The select list of the application's query ended by a number with a
    // quoted alias, then FROM: 1234 AS "x" FROM. Prose quotes a nickname
    // after a name ("Bob as 'the boss' from"), not after a number.
    Rule{"1AsF", kBare, Match::kStart, "a number aliased with a quoted name, then FROM: 1 AS \"x\" FROM"},
    // The application's expression closed, compared, and a new one opened
    // where the value ends: ") LIKE (". Prose does not end on an operator
    // and a parenthesis.
    Rule{"]o(", kBare, Match::kEnd, "the application's expression closed and compared with one left open: ) like ("},
    // A comparison whose right side is a quote opened at the very end: the
    // application's own quote closes it ("name LIKE '", "x = '"). "I like
    // 'em" goes on after the quote and passes.
    Rule{"vo'", kBare, Match::kEnd, "a comparison with a string the application's quote closes: x LIKE '"},
    // A condition on a number opened where the value ends: "3 and(".
    Rule{"1&(", kBare, Match::kEnd, "a number and a condition opened at the end: 3 and("},
    // A CASE arm right after a parenthesis the value did not open: the
    // application's expression ends and a conditional of the value's
    // follows (boolean blind). "when 2 then" in prose has no ')' first.
    Rule{"]wvt", kBare, Match::kStart, "the application's expression closed, then a CASE arm: ) when 1 then"},
    // A T-SQL variable declared at the start of the value: the first line
    // of a batch. Declaring a variable mid-sentence ("I declare @bob the
    // winner") passes.
    Rule{"D", kBare, Match::kStart, "a T-SQL batch: DECLARE @x at the start of the value"},
    // WHERE followed by literals compared: the tautology of an appended
    // select ("select x where 9896=9896").
    Rule{"W1o1", kAll, Match::kAnywhere, "WHERE with a condition of two literals: where 1=1"},
    Rule{"Wsos", kAll, Match::kAnywhere, "WHERE with a condition of two strings: where 'a'='a'"},
    // Anywhere, any context: token pairs prose does not produce.
    Rule{"U", kAll, Match::kAnywhere, "union [all] select: a second result set appended to the query"},
    Rule{";K", kAll, Match::kAnywhere, "a stacked statement that drops, deletes, inserts or stalls"},
    Rule{"T", kAll, Match::kAnywhere, "a stalling function called with a number (time-based blind injection): sleep(5)"},
    Rule{"X", kAll, Match::kAnywhere, "a system catalogue or a procedure that reaches the operating system"},
    Rule{"e", kAll, Match::kAnywhere, "a SQL function opened and left open at the end of the value: char(, sleep ("},
    Rule{"i(S", kAll, Match::kAnywhere, "a sub-query in an IN list: in ( select"},
    Rule{"(Sf", kAll, Match::kAnywhere, "a parenthesised sub-query that calls a function: (select user()"},
    Rule{"(Sa", kAll, Match::kAnywhere, "a parenthesised sub-query of every column: (select*from"},
    Rule{"(S(", kAll, Match::kAnywhere, "a parenthesised sub-query of an expression: (select (case"},
    Rule{"(S1", kAll, Match::kAnywhere, "a parenthesised sub-query of a constant: (select 1"},
    // Strings written as hex literals, which no text a person types holds
    // after a select or inside concat(): the injection's way round quotes
    // the application escapes.
    Rule{"Sh", kAll, Match::kAnywhere, "a select of a hex literal: select 0x616263"},
    Rule{"H", kAll, Match::kAnywhere, "a string built from hex literals: concat(0x7e,version())"},
    // Dynamic SQL run from a string literal (Oracle, PL/SQL).
    Rule{"E", kAll, Match::kAnywhere, "dynamic SQL run from a string: execute immediate '...'"},
    // A CASE over literals: the switch of a boolean-blind probe. A CASE
    // over columns (a snippet's "case when status = 1 then") passes.
    Rule{"C1o1t", kAll, Match::kAnywhere, "a CASE over literals: case when 1=1 then"},
    Rule{"Csost", kAll, Match::kAnywhere, "a CASE over strings: case when 'a'='a' then"},
    // Sensitivity 3: probes a benign application may also send as a whole
    // value or a search: an operator alone ("||", "<=>", "XOR", not
    // "like", "and" or "or", which are choices in forms), an order-by
    // alone, a statement that starts the value ("ALTER TABLE ...", also a
    // posted snippet or a search for "drop table"), a back-quoted name
    // closed and compared, an IN list or a condition left open at the end.
    Rule{"o", kBare, Match::kWhole, "an operator alone: <=>, !=, RLIKE", false, 3, true},
    Rule{"&", kBare, Match::kWhole, "a logic operator alone: ||, XOR", false, 3, true},
    Rule{"oo", kBare, Match::kWhole, "a shift operator alone: >>, <<", false, 3},
    Rule{"B", kBare, Match::kWhole, "order by, group by or having alone", false, 3},
    Rule{"K", kBare, Match::kStart, "a statement that changes the schema or the data starts the value", false, 3},
    Rule{"qo", kBacktick, Match::kStart, "the application's back-quoted name closed and compared: `>65", false, 3},
    Rule{"i(", kBare, Match::kEnd, "an IN list opened at the end: IN (", false, 3},
    Rule{"v&", kBare, Match::kEnd, "a condition left open at the end: /3 or", false, 3},
    Rule{"&(", kBare, Match::kEnd, "a condition opened at the end: and(", false, 3},
};

struct KeyWord {
  std::string_view text;
  char type;
};

// Single words and what they fold to. Anything not here is a name 'n'.
constexpr std::array kWords = {
    KeyWord{"and", '&'},    KeyWord{"or", '&'},       KeyWord{"xor", '&'},      KeyWord{"like", 'o'},
    KeyWord{"rlike", 'o'},  KeyWord{"regexp", 'o'},   KeyWord{"true", '1'},     KeyWord{"false", '1'},
    KeyWord{"null", '1'},   KeyWord{"select", 'S'},   KeyWord{"insert", 'k'},   KeyWord{"update", 'k'},
    KeyWord{"delete", 'k'}, KeyWord{"drop", 'k'},     KeyWord{"create", 'k'},   KeyWord{"alter", 'k'},
    KeyWord{"exec", 'k'},   KeyWord{"execute", 'k'},  KeyWord{"declare", 'k'},  KeyWord{"truncate", 'k'},
    KeyWord{"shutdown", 'k'}, KeyWord{"waitfor", 'k'}, KeyWord{"union", 'k'},   KeyWord{"having", 'B'},
    KeyWord{"as", 'A'},     KeyWord{"from", 'F'},     KeyWord{"where", 'W'},
    KeyWord{"when", 'w'},   KeyWord{"then", 't'},
    // "and not", "or not": a negation does not change the shape; skipped.
    KeyWord{"not", '-'},
};

// Two words that fold to one token.
struct Pair {
  std::string_view first;
  std::string_view second;  // a trailing '*' matches a prefix
  char type;
};
constexpr std::array kPairs = {
    Pair{"drop", "table", 'K'},      Pair{"drop", "database", 'K'}, Pair{"drop", "schema", 'K'},
    Pair{"drop", "view", 'K'},       Pair{"drop", "procedure", 'K'}, Pair{"drop", "function", 'K'},
    Pair{"drop", "user", 'K'},       Pair{"drop", "index", 'K'},    Pair{"delete", "from", 'K'},
    Pair{"insert", "into", 'K'},     Pair{"truncate", "table", 'K'}, Pair{"alter", "table", 'K'},
    Pair{"alter", "user", 'K'},      Pair{"create", "table", 'K'},  Pair{"create", "user", 'K'},
    Pair{"create", "procedure", 'K'}, Pair{"waitfor", "delay", 'K'},
    Pair{"waitfor", "time", 'K'},    Pair{"exec", "xp_*", 'K'},     Pair{"exec", "sp_*", 'K'},
    Pair{"exec", "master*", 'K'},    Pair{"execute", "xp_*", 'K'},  Pair{"execute", "sp_*", 'K'},
    Pair{"order", "by", 'B'},        Pair{"group", "by", 'B'},
    // A T-SQL variable declared, dynamic SQL, a CASE: statements a value
    // starts or holds only as code.
    Pair{"declare", "@*", 'D'},      Pair{"execute", "immediate", 'E'}, Pair{"case", "when", 'C'},
    // Writing files and reading the server's internals from SQL.
    Pair{"into", "outfile", 'X'},    Pair{"into", "dumpfile", 'X'}, Pair{"procedure", "analyse", 'X'},
};

// Functions whose call folds to 'f': the ones injections use to stall the
// server, build strings without quotes or read out data. A name not listed
// followed by '(' stays a name.
constexpr std::string_view kFunctions[] = {
    "sleep", "benchmark", "pg_sleep", "randomblob", "char", "chr", "nchar", "concat",
    "concat_ws", "group_concat", "ascii", "ord", "substring", "substr", "mid", "hex",
    "unhex", "version", "user", "current_user", "system_user", "database", "schema",
    "load_file", "extractvalue", "updatexml", "if", "ifnull", "iif", "count", "length",
    "md5", "sha1", "cast", "convert", "floor", "rand", "name_const", "elt", "make_set",
    "exp", "json_keys", "utl_inaddr.get_host_address", "dbms_pipe.receive_message"};

// Functions that stall the server: called with a number they are the probe
// of a time-based blind injection.
constexpr std::string_view kStallFunctions[] = {"sleep", "benchmark", "pg_sleep", "dbms_pipe.receive_message",
                                                "dbms_lock.sleep"};

// More functions: folded to 'f' like kFunctions only when opened at the end
// of the value ("ABS(", "concat ("), the fragment of an expression whose
// rest is the application's query. Called in full they stay names, so
// "max(3)" or "round(2.5)" in prose reads as prose.
constexpr std::string_view kOpenFunctions[] = {
    "abs", "coalesce", "compress", "uncompress", "cos", "sin", "tan", "date", "decode", "encode",
    "default", "format", "insert", "left", "right", "log", "ln", "lower", "upper", "max", "min",
    "now", "pi", "pow", "power", "replace", "round", "rtrim", "ltrim", "trim", "strcmp", "sysdate",
    "time", "values", "xmltype", "db_name", "minute", "year", "month", "day", "quarter", "password",
    "sum", "avg", "char_length", "instr", "locate", "lpad", "rpad", "reverse", "soundex", "space",
    "stuff", "to_char", "utl_http.request", "len", "nullif", "isnull", "exec", "execute"};

// Functions that build a string: called with a hex literal among their
// arguments they spell a string without quotes (concat(0x7e,version())).
// C's "if (x & 0x10)" and "char(0x41)" stay a call.
constexpr std::string_view kHexBuilders[] = {"concat", "concat_ws", "group_concat", "unhex", "extractvalue",
                                             "updatexml", "make_set", "elt", "name_const", "load_file"};

// System catalogues and procedures no form value names: reading the
// schema, or reaching the operating system or the network from SQL.
constexpr std::string_view kSystemNames[] = {
    "information_schema", "pg_catalog", "pg_shadow", "pg_user", "mysql.user", "mysql.db", "sysobjects",
    "syscolumns", "sysdatabases", "sys.objects", "sys.tables", "sys.sql_logins", "msysaccessobjects",
    "msysobjects", "msysqueries", "sqlite_master", "all_tables", "user_tables", "dba_users",
    "xp_cmdshell", "xp_dirtree", "xp_regread", "xp_regwrite", "xp_fileexist", "xp_servicecontrol",
    "sp_executesql", "sp_oacreate", "sp_oamethod", "sp_makewebtask", "sp_password", "sp_addlogin",
    "sp_configure", "openrowset", "opendatasource", "openquery", "utl_http", "utl_inaddr", "msdasql",
    "sqloledb", "dbms_pipe", "dbms_java", "pg_sleep", "dbms_lock"};

// Read at sensitivity 3 only, and only as a whole value: databases of
// SQL Server's own that a DBA's prose or a search names too.
constexpr std::string_view kSystemDatabases[] = {"tempdb", "msdb"};

constexpr size_t kMaxWord = 32;

// The first and last letters and lengths of the words the tables above
// list: a word of prose outside them all is a name without a look at any
// table. Made from the tables themselves, so an entry added to one is seen
// here.
class WordFilter {
 public:
  // `prefix`: the entry also matches as the start of a longer word (its
  // last letter then says nothing).
  constexpr void Add(std::string_view w, bool prefix) {
    const uint64_t bits = prefix ? ~((uint64_t{1} << w.size()) - 1) : uint64_t{1} << w.size();
    first_[Slot(w.front())] |= bits;
    last_[prefix ? kAny : Slot(w.back())] |= bits;
  }
  // Whether `w` (lowercase, 1 to kMaxWord bytes) may be listed.
  constexpr bool Maybe(std::string_view w) const {
    return (((last_[Slot(w.back())] | last_[kAny]) & first_[Slot(w.front())]) >> w.size()) & 1;
  }

 private:
  static constexpr size_t kAny = 27;
  static constexpr size_t Slot(char c) { return c >= 'a' && c <= 'z' ? static_cast<size_t>(c - 'a') : 26; }
  uint64_t first_[28] = {};
  uint64_t last_[28] = {};
};
static_assert(kMaxWord < 64);
constexpr WordFilter kListedWords = [] {
  WordFilter f;
  for (const KeyWord& k : kWords) f.Add(k.text, false);
  for (const Pair& p : kPairs) f.Add(p.first, false);
  return f;
}();
constexpr WordFilter kListedSystemNames = [] {
  WordFilter f;
  for (std::string_view s : kSystemNames) f.Add(s, true);  // alone or with a member
  return f;
}();

bool IsBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool WordStartByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '@' ||
         c >= 0x80;
}
// Looked up: the lexer asks for every byte of every word.
constexpr auto kWordBytes = [] {
  std::array<uint8_t, 256> t{};  // 1: starts a word, 2: continues one
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    t[u] = static_cast<uint8_t>((WordStartByte(u) ? 3 : 0) | (IsDigit(u) ? 2 : 0));
  }
  return t;
}();
bool IsWordStart(unsigned char c) { return (kWordBytes[c] & 1) != 0; }
bool IsWordChar(unsigned char c) { return kWordBytes[c] != 0; }
unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A catalogue or procedure, alone or with a member (information_schema.tables).
bool IsSystemName(std::string_view w) {
  if (w.size() < 6) return false;  // the shortest entry
  for (std::string_view x : kSystemNames) {
    if (x[0] == w[0] && w.starts_with(x) && (w.size() == x.size() || w[x.size()] == '.')) return true;
  }
  return false;
}

struct Token {
  char type;
  uint32_t begin;
  uint32_t end;
};

enum class Blank { kMore, kEnd, kComment };

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  size_t pos() const { return pos_; }

  // Skips blanks and comments that code follows. Inline comments are
  // blanks (1/**/union); a version comment /*!50000 ... */ is code to
  // MySQL, so only its markers are skipped. A comment that reaches the end
  // of the input (or only blanks follow it) is a token of its own.
  Blank SkipBlank() {
    for (;;) {
      while (pos_ < in_.size() && IsBlank(Byte(pos_))) ++pos_;
      if (pos_ >= in_.size()) return Blank::kEnd;
      const unsigned char c = Byte(pos_);
      if (IsWordChar(c)) return Blank::kMore;  // the common case: no comment starts so
      const unsigned char d = pos_ + 1 < in_.size() ? Byte(pos_ + 1) : 0;
      if (c == '/' && d == '*') {
        if (pos_ + 2 < in_.size() && in_[pos_ + 2] == '!') {
          pos_ += 3;
          while (pos_ < in_.size() && IsDigit(Byte(pos_))) ++pos_;
          in_version_comment_ = true;
          continue;
        }
        const size_t close = in_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Blank::kComment;
        pos_ = close + 2;
        continue;
      }
      if (c == '*' && d == '/' && in_version_comment_) {
        pos_ += 2;
        in_version_comment_ = false;
        continue;
      }
      // MySQL's ODBC escape "{identifier expr}" evaluates expr: the braces
      // and the identifier hide what follows from a reading that takes
      // them as text ("or {if length((select ...))>0}"). A placeholder
      // ("{name}") or JSON has no blank after a word and stays text.
      if (c == '{' && IsWordStart(d)) {
        size_t i = pos_ + 1;
        while (i < in_.size() && i - pos_ <= kMaxWord && IsWordChar(Byte(i))) ++i;
        if (i < in_.size() && IsBlank(Byte(i))) {
          pos_ = i;
          ++escapes_;
          continue;
        }
      }
      if (c == '}' && escapes_ > 0) {
        ++pos_;
        --escapes_;
        continue;
      }
      // '#' opens a comment only before a blank or the end, so "#3" and
      // "page#top" stay text.
      const bool line = (c == '-' && d == '-') || (c == '#' && (d == 0 || IsBlank(d)));
      if (!line) return Blank::kMore;
      size_t eol = in_.find('\n', pos_);
      if (eol == std::string_view::npos) return Blank::kComment;
      size_t after = eol;
      while (after < in_.size() && IsBlank(Byte(after))) ++after;
      if (after >= in_.size()) return Blank::kComment;
      pos_ = eol + 1;
    }
  }

  // The next token; false at the end. A comment token ends the input.
  bool Next(char prev, Token* tok) {
    do {
      if (!NextRaw(prev, tok)) return false;
    } while (tok->type == '-');
    return true;
  }

 private:
  bool NextRaw(char prev, Token* tok) {
    if (done_) return false;
    const Blank b = SkipBlank();
    if (b == Blank::kEnd) return false;
    const uint32_t begin = static_cast<uint32_t>(pos_);
    if (b == Blank::kComment) {
      done_ = true;
      *tok = {'c', begin, static_cast<uint32_t>(in_.size())};
      return true;
    }
    const unsigned char c = Byte(pos_);
    const unsigned char d = pos_ + 1 < in_.size() ? Byte(pos_ + 1) : 0;
    char type = 'x';
    const bool after_value =
        prev == '1' || prev == 's' || prev == 'n' || prev == 'q' || prev == 'f' || prev == 'T' ||
        prev == ')' || prev == ']' || prev == 'h' || prev == 'H' || prev == '\'';
    if (c == '\'' || c == '"') {
      SkipString(c);
      // A single quote (SQL's string quote) opened where the value ends
      // leaves the string to the application's closing quote; a double
      // quote there ends many a draft of HTML ("<div class=\"").
      type = c == '\'' && OnlyBlanksFrom(begin + 1) ? '\'' : 's';
    } else if (c == '`') {
      SkipString(c);
      type = QuotedName(begin + 1);
    } else if (IsDigit(c) || (c == '.' && IsDigit(d)) ||
               ((c == '-' || c == '+') && !after_value && (IsDigit(d) || d == '.'))) {
      if (c == '-' || c == '+') ++pos_;
      SkipNumber();
      type = IsHexLiteral(begin) ? 'h' : '1';
    } else if (IsWordStart(c)) {
      type = ReadKeyWord();
    } else {
      type = Operator(c, d);
    }
    *tok = {type, begin, static_cast<uint32_t>(pos_)};
    return true;
  }

 public:
  // For the quoted contexts: the rest of the application's literal up to
  // the quote that closes it. False if the input never closes it.
  bool SkipOpenLiteral(char quote) {
    SkipStringBody(static_cast<unsigned char>(quote));
    return closed_;
  }

 private:
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(in_[i]); }

  // Whether only blanks follow `from` to the end of the input.
  bool OnlyBlanksFrom(size_t from) const {
    while (from < in_.size() && IsBlank(Byte(from))) ++from;
    return from >= in_.size();
  }

  // 0x followed by hex digits at `at` (after a sign).
  bool IsHexLiteral(size_t at) const {
    if (in_[at] == '-' || in_[at] == '+') ++at;
    return at + 2 < in_.size() && in_[at] == '0' && (in_[at + 1] | 0x20) == 'x' && IsHex(Byte(at + 2));
  }

  void SkipString(unsigned char quote) {
    ++pos_;
    SkipStringBody(quote);
  }

  // Backslash escapes the next byte (MySQL); a doubled quote is a quote.
  void SkipStringBody(unsigned char quote) {
    closed_ = false;
    while (pos_ < in_.size()) {
      const unsigned char c = Byte(pos_++);
      if (c == '\\' && quote != '`') {
        if (pos_ < in_.size()) ++pos_;
      } else if (c == quote) {
        if (pos_ < in_.size() && Byte(pos_) == quote) {
          ++pos_;
          continue;
        }
        closed_ = true;
        return;
      }
    }
  }

  void SkipNumber() {
    if (pos_ + 1 < in_.size() && in_[pos_] == '0' && (in_[pos_ + 1] == 'x' || in_[pos_ + 1] == 'X') &&
        pos_ + 2 < in_.size() && IsHex(Byte(pos_ + 2))) {
      pos_ += 2;
      while (pos_ < in_.size() && IsHex(Byte(pos_))) ++pos_;
      return;
    }
    while (pos_ < in_.size() && IsDigit(Byte(pos_))) ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      while (pos_ < in_.size() && IsDigit(Byte(pos_))) ++pos_;
    }
    if (pos_ + 1 < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E') &&
        (IsDigit(Byte(pos_ + 1)) ||
         ((in_[pos_ + 1] == '-' || in_[pos_ + 1] == '+') && pos_ + 2 < in_.size() &&
          IsDigit(Byte(pos_ + 2))))) {
      pos_ += 2;
      while (pos_ < in_.size() && IsDigit(Byte(pos_))) ++pos_;
    }
  }

  // Reads a word at pos (letters, digits, _ $ @ and dots between words,
  // so schema.function names stay one word) lowercased into buf; returns
  // its length in buf (at most kMaxWord; longer words are cut and never
  // match a table entry) and moves *at past it.
  size_t ReadWord(size_t* at, char (&buf)[kMaxWord + 1]) const {
    size_t n = 0;
    size_t i = *at;
    while (i < in_.size() && (IsWordChar(Byte(i)) ||
                              (in_[i] == '.' && i + 1 < in_.size() && IsWordStart(Byte(i + 1)) &&
                               i > *at))) {
      if (n < kMaxWord) buf[n] = static_cast<char>(Lower(Byte(i)));
      ++n;
      ++i;
    }
    *at = i;
    if (n > kMaxWord) n = kMaxWord + 1;  // marks "too long" without a match
    buf[n > kMaxWord ? kMaxWord : n] = '\0';
    return n;
  }

  // The next word after blanks and comments, without consuming it.
  size_t PeekWord(size_t* after, char (&buf)[kMaxWord + 1]) const {
    Lexer ahead = *this;
    if (ahead.SkipBlank() != Blank::kMore || !IsWordStart(ahead.Byte(ahead.pos_))) return 0;
    *after = ahead.pos_;
    return ahead.ReadWord(after, buf);
  }

  char PeekChar() const {
    size_t i = pos_;
    while (i < in_.size() && IsBlank(Byte(i))) ++i;
    if (i < in_.size() && IsWordChar(Byte(i))) return in_[i];  // no comment to skip: most words of prose
    Lexer ahead = *this;
    if (ahead.SkipBlank() != Blank::kMore) return 0;
    return ahead.in_[ahead.pos_];
  }

  // A back-quoted name read from just after its opening quote to pos:
  // a catalogue written `information_schema` is one all the same.
  char QuotedName(size_t from) const {
    char buf[kMaxWord + 1];
    size_t n = 0;
    const size_t end = closed_ ? pos_ - 1 : pos_;
    for (size_t i = from; i < end && n <= kMaxWord; ++i) {
      if (n < kMaxWord) buf[n] = static_cast<char>(Lower(Byte(i)));
      ++n;
    }
    if (n > kMaxWord) return 'q';
    return IsSystemName(std::string_view(buf, n)) ? 'X' : 'q';
  }

  static bool Matches(std::string_view pattern, std::string_view word) {
    if (!pattern.empty() && pattern.back() == '*') {
      return word.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    }
    return word == pattern;
  }

  char ReadKeyWord() {
    char buf[kMaxWord + 1];
    const size_t n = ReadWord(&pos_, buf);
    if (n > kMaxWord) return 'n';
    const std::string_view w(buf, n);
    // N'...', X'...', B'...': a literal with a prefix.
    if (n == 1 && (w == "n" || w == "x" || w == "b") && pos_ < in_.size() && in_[pos_] == '\'') {
      SkipString('\'');
      return w == "x" ? '1' : 's';
    }
    if (w == "union") {
      char next[kMaxWord + 1];
      size_t after = 0;
      size_t m = PeekWord(&after, next);
      std::string_view nw(next, m > kMaxWord ? 0 : m);
      Lexer ahead = *this;
      if (nw == "all" || nw == "distinct") {
        ahead.pos_ = after;
        m = ahead.PeekWord(&after, next);
        nw = std::string_view(next, m > kMaxWord ? 0 : m);
      }
      if (nw == "select") {
        pos_ = after;
        return 'U';
      }
      if (ahead.PeekChar() == '(') {
        pos_ = ahead.pos_;
        return 'U';
      }
      return 'k';
    }
    const bool listed = kListedWords.Maybe(w);
    for (const Pair& p : kPairs) {
      if (!listed) break;
      if (p.first != w || p.type == 'U') continue;
      char next[kMaxWord + 1];
      size_t after = 0;
      const size_t m = PeekWord(&after, next);
      if (m == 0 || m > kMaxWord) break;
      if (Matches(p.second, std::string_view(next, m))) {
        // EXECUTE IMMEDIATE runs a string: "execute immediate orders" is prose.
        if (p.type == 'E' && !QuoteAfter(after)) break;
        pos_ = after;
        return IsSystemName(std::string_view(next, m)) ? 'X' : p.type;
      }
    }
    if (w == "in" && PeekChar() == '(') return 'i';
    // SET of a variable is a statement ("; SET @x = ..."); "set" in
    // prose is a word.
    if (w == "set" && PeekChar() == '@') {
      Lexer ahead = *this;
      ahead.SkipBlank();
      if (ahead.pos_ + 1 < in_.size() && IsWordChar(Byte(ahead.pos_ + 1))) return 'k';
    }
    if (pos_ < in_.size() && (in_[pos_] == '(' || IsBlank(Byte(pos_)) || in_[pos_] == '/') && PeekChar() == '(') {
      // Opened and nothing after the '(' (blanks and comments aside).
      if (OpenAtEnd() && KnownFunction(w)) {
        pos_ = in_.size();
        return 'e';
      }
      for (std::string_view f : kFunctions) {
        if (f == w) {
          const bool stall = StallCall(w);
          bool hex = false;
          SkipCall(&hex);
          if (stall) return 'T';
          for (std::string_view b : kHexBuilders) {
            if (hex && b == w) return 'H';
          }
          return 'f';
        }
      }
    } else if (JunctionOpenAtEnd() && KnownFunction(w)) {
      // The function joined to the '(' by punctuation of some dialect or
      // query builder: "version=(", "year]=(", "length||(", "md5\(".
      pos_ = in_.size();
      return 'e';
    }
    if (kListedSystemNames.Maybe(w) && IsSystemName(w)) return 'X';
    for (const KeyWord& k : kWords) {
      if (!listed) break;
      if (k.text == w) return k.type;
    }
    return 'n';
  }

  // Whether a quote follows `at` (blanks and comments aside).
  bool QuoteAfter(size_t at) const {
    Lexer ahead = *this;
    ahead.pos_ = at;
    const char c = ahead.PeekChar();
    return c == '\'' || c == '"';
  }

  static bool KnownFunction(std::string_view w) {
    for (std::string_view f : kFunctions) {
      if (f == w) return true;
    }
    for (std::string_view f : kOpenFunctions) {
      if (f == w) return true;
    }
    return false;
  }

  // Bytes that join a name to a '(' in some dialect, query builder or
  // template: "=(", "]=(", ". (", "||(", "&&!!$(", "?(", "/?(", ">$(", "\(".
  static bool IsJunction(unsigned char c) {
    switch (c) {
      case ']': case '=': case '.': case '&': case '\'': case '!': case '\\': case '|': case '?':
      case '/': case '$': case '>': case '<': case ')': case ':':
        return true;
      default:
        return false;
    }
  }

  // A junction of up to 8 such bytes and blanks, then a '(' with nothing
  // after it: the function's call is the application's to finish.
  bool JunctionOpenAtEnd() const {
    size_t i = pos_;
    while (i < in_.size() && i - pos_ < 8 && (IsBlank(Byte(i)) || IsJunction(Byte(i)))) ++i;
    if (i == pos_ || i >= in_.size() || in_[i] != '(') return false;
    return OnlyBlanksFrom(i + 1);
  }

  // Whether the '(' that follows is the last thing in the input.
  bool OpenAtEnd() const {
    Lexer ahead = *this;
    if (ahead.SkipBlank() != Blank::kMore || ahead.in_[ahead.pos_] != '(') return false;
    ++ahead.pos_;
    return ahead.SkipBlank() != Blank::kMore;
  }

  // A stalling function right before '(' (no blank: that is how a call is
  // written, "sleep (8 hours)" is prose) whose first argument is a number.
  bool StallCall(std::string_view w) const {
    bool stall = false;
    for (std::string_view f : kStallFunctions) stall = stall || f == w;
    if (!stall || pos_ >= in_.size() || in_[pos_] != '(') return false;
    size_t i = pos_ + 1;
    while (i < in_.size() && IsBlank(Byte(i))) ++i;
    return i < in_.size() && IsDigit(Byte(i));
  }

  // Past a call's balanced parentheses (strings inside skipped whole); an
  // unbalanced call runs to the end. A counter, not recursion.
  // *hex: the arguments hold a hex literal.
  void SkipCall(bool* hex) {
    SkipBlank();
    uint32_t depth = 0;
    while (pos_ < in_.size()) {
      const unsigned char c = Byte(pos_);
      if (c == '\'' || c == '"' || c == '`') {
        SkipString(c);
        continue;
      }
      if (c == '0' && !*hex && !IsWordChar(Byte(pos_ - 1)) && IsHexLiteral(pos_)) *hex = true;
      ++pos_;
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth <= 1) return;
        --depth;
      }
    }
  }

  char Operator(unsigned char c, unsigned char d) {
    const auto two = [&](char a, char b) { return c == a && d == b; };
    if (two('<', '=') && pos_ + 2 < in_.size() && in_[pos_ + 2] == '>') {
      pos_ += 3;
      return 'o';
    }
    // ==, === and !== are not SQL, but an injection into a query builder
    // or a NoSQL filter compares with them: one comparison token.
    if ((two('=', '=') || two('!', '=')) && pos_ + 2 < in_.size() && in_[pos_ + 2] == '=') {
      pos_ += 3;
      return 'o';
    }
    if (two('<', '=') || two('>', '=') || two('<', '>') || two('!', '=') || two(':', '=') || two('=', '=')) {
      pos_ += 2;
      return 'o';
    }
    if (two('|', '|') || two('&', '&')) {
      pos_ += 2;
      return '&';
    }
    ++pos_;
    switch (c) {
      case '=': case '<': case '>':
        return 'o';
      case '+': case '-': case '*': case '/': case '%': case '&': case '|': case '^': case '~':
      case '!':
        return 'a';
      case '(': case ')': case ',': case ';': case '.':
        return static_cast<char>(c);
      default:
        return 'x';
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool in_version_comment_ = false;
  uint32_t escapes_ = 0;  // ODBC escapes open
  bool closed_ = false;
  bool done_ = false;
};

constexpr bool TokenIs(char pattern, char type) {
  switch (pattern) {
    case 'v':
      return type == '1' || type == 's' || type == 'n' || type == 'q' || type == 'f' || type == 'T' ||
             type == 'h' || type == 'H' || type == '\'';
    case 'n': return type == 'n' || type == 'q';
    case ')': return type == ')' || type == ']';
    case 'k': return type == 'k' || type == 'S' || type == 'D' || type == 'E';
    case 'f': return type == 'f' || type == 'T' || type == 'H';
    case '1': return type == '1' || type == 'h';
    case 's': return type == 's' || type == '\'';
    default: return pattern == type;
  }
}

uint8_t Bit(SqlContext context) { return static_cast<uint8_t>(1u << static_cast<unsigned>(context)); }

// The rules that match anywhere, apart: they are tried at every token.
constexpr size_t kAnywhereCount = [] {
  size_t n = 0;
  for (const Rule& r : kRules) n += r.match == Match::kAnywhere ? 1 : 0;
  return n;
}();
constexpr auto kAnywhereRules = [] {
  std::array<Rule, kAnywhereCount> a{};
  size_t n = 0;
  for (const Rule& r : kRules) {
    if (r.match == Match::kAnywhere) a[n++] = r;
  }
  return a;
}();

// The token types that can end a rule matching anywhere: a token of any
// other type (most of prose's names and numbers) leaves the loop over them.
constexpr auto kEndsAnywhere = [] {
  std::array<bool, 256> e{};
  for (int t = 0; t < 256; ++t) {
    for (const Rule& r : kAnywhereRules) e[t] = e[t] || TokenIs(r.pattern.back(), static_cast<char>(t));
  }
  return e;
}();

// The last tokens kept for the rules that match anywhere or at the end.
constexpr uint32_t kTail = 8;
static_assert([] {
  for (const Rule& r : kRules) {
    if ((r.match == Match::kAnywhere || r.match == Match::kEnd) && r.pattern.size() > kTail) return false;
    if (r.pattern.size() > kSqliMaxTokens) return false;
  }
  return true;
}());

struct Scan {
  Token tokens[kSqliMaxTokens];
  uint32_t count = 0;
  Token tail[kTail];
  uint32_t seen = 0;
  // Parentheses the value opened and has not closed; a ')' beyond them
  // closes one of the application's and reads as ']'.
  uint32_t open = 0;
  const Rule* hit = nullptr;
  bool complete = false;  // the whole input was read (no early stop)
  bool judge = true;  // false: only collect the fingerprint
  int level = 2;      // the sensitivity: rules of a higher level are not read
  uint32_t hit_begin = 0;
  uint32_t hit_end = 0;
};

bool IsClose(char type) { return type == ')' || type == ']'; }

void Push(Scan* scan, Token tok, uint8_t context_bit) {
  if (tok.type == '(') {
    ++scan->open;
  } else if (tok.type == ')') {
    if (scan->open == 0) {
      tok.type = ']';
    } else {
      --scan->open;
    }
  }
  // A run of parentheses is one token: how deep the breakout nests does
  // not change its shape ('))) or 1=1 reads as ') or 1=1).
  if ((tok.type == '(' || IsClose(tok.type)) && scan->seen > 0) {
    Token& last = scan->tail[(scan->seen - 1) % kTail];
    if (last.type == tok.type || (IsClose(last.type) && IsClose(tok.type))) {
      const bool first = scan->count > 0 && scan->count <= kSqliMaxTokens &&
                         scan->tokens[scan->count - 1].begin == last.begin;
      last.end = tok.end;
      if (tok.type == ']') last.type = ']';
      if (first) scan->tokens[scan->count - 1] = last;
      return;
    }
  }
  if (scan->count < kSqliMaxTokens) scan->tokens[scan->count++] = tok;
  scan->tail[scan->seen % kTail] = tok;
  ++scan->seen;
  if (scan->hit != nullptr || !scan->judge || !kEndsAnywhere[static_cast<uint8_t>(tok.type)]) return;
  for (const Rule& r : kAnywhereRules) {
    if ((r.contexts & context_bit) == 0 || r.level > scan->level) continue;
    const size_t n = r.pattern.size();
    if (n > scan->seen) continue;
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
      ok = TokenIs(r.pattern[n - 1 - i], scan->tail[(scan->seen - 1 - i) % kTail].type);
    }
    if (ok) {
      scan->hit = &r;
      scan->hit_begin = scan->tail[(scan->seen - n) % kTail].begin;
      scan->hit_end = tok.end;
    }
  }
}

// Tokenises one context; stops at the first rule that matches anywhere.
void Tokenise(std::string_view input, SqlContext context, Scan* scan) {
  Lexer lex(input);
  const uint8_t bit = Bit(context);
  char prev = 0;
  if (context != SqlContext::kBare) {
    const char quote = context == SqlContext::kSingleQuote ? '\''
                       : context == SqlContext::kDoubleQuote ? '"'
                                                              : '`';
    if (!lex.SkipOpenLiteral(quote)) return;
    const uint32_t close = static_cast<uint32_t>(lex.pos() - 1);
    prev = quote == '`' ? 'q' : 's';
    Push(scan, {prev, close, close + 1}, bit);
  }
  Token tok{};
  while (scan->hit == nullptr && lex.Next(prev, &tok)) {
    Push(scan, tok, bit);
    prev = tok.type;
  }
  scan->complete = scan->hit == nullptr;
}

void Fill(const Scan& scan, char (&out)[kSqliMaxTokens + 1]) {
  uint32_t i = 0;
  for (; i < scan.count; ++i) out[i] = scan.tokens[i].type;
  out[i] = '\0';
}

// A literal's text: a string without its quotes (an unclosed one without
// its opening quote).
std::string_view LiteralText(std::string_view input, const Token& t) {
  std::string_view text = input.substr(t.begin, t.end - t.begin);
  if (t.type == 's' && !text.empty()) {
    const char q = text.front();
    text.remove_prefix(1);
    if (!text.empty() && text.back() == q) text.remove_suffix(1);
  }
  return text;
}

// Whether the comparison at tokens[at - 1] op tokens[at + 1] holds for
// any row: equal literals under = (==, <=>, like, <=, >=), different ones
// under != and <>. Other operators are not judged.
bool Holds(std::string_view input, const Scan& scan, size_t at) {
  if (at == 0 || at + 1 >= scan.count) return false;
  const std::string_view op = input.substr(scan.tokens[at].begin, scan.tokens[at].end - scan.tokens[at].begin);
  const bool same =
      LiteralText(input, scan.tokens[at - 1]) == LiteralText(input, scan.tokens[at + 1]);
  if (op == "!=" || op == "<>" || op == "!==") return !same;
  if (op == "=" || op == "==" || op == "===" || op == "<=>" || op == "<=" || op == ">=") return same;
  if (op.size() == 4) {  // like
    return same && (op[0] == 'l' || op[0] == 'L');
  }
  return false;
}

// An operator written as a symbol or as a word no form offers as a choice:
// "<=>", "||", "RLIKE", "XOR", but not "like", "and" or "or" (a reaction
// or a search mode).
bool Symbolic(std::string_view input, const Token& t) {
  const std::string_view text = input.substr(t.begin, t.end - t.begin);
  if (text.empty() || !IsWordStart(static_cast<unsigned char>(text[0]))) return true;
  char buf[8];
  if (text.size() > sizeof buf) return false;
  for (size_t i = 0; i < text.size(); ++i) buf[i] = static_cast<char>(Lower(static_cast<unsigned char>(text[i])));
  const std::string_view w(buf, text.size());
  return w == "xor" || w == "rlike" || w == "regexp";
}

// The first rule of kRules that holds at the start, as the whole or at the
// end of a context's tokens (the anywhere rules were tried while pushing).
const Rule* MatchFixed(std::string_view input, const Scan& scan, uint8_t bit, uint32_t* begin,
                       uint32_t* end) {
  for (const Rule& r : kRules) {
    const size_t n = r.pattern.size();
    if (r.match == Match::kAnywhere || (r.contexts & bit) == 0 || r.level > scan.level || n > scan.count ||
        n > scan.seen) {
      continue;
    }
    bool ok = true;
    if (r.match == Match::kEnd) {
      if (!scan.complete) continue;
      for (size_t i = 0; i < n && ok; ++i) {
        ok = TokenIs(r.pattern[n - 1 - i], scan.tail[(scan.seen - 1 - i) % kTail].type);
      }
      if (!ok) continue;
      *begin = scan.tail[(scan.seen - n) % kTail].begin;
      *end = scan.tail[(scan.seen - 1) % kTail].end;
      return &r;
    }
    if (r.match == Match::kWhole && n != scan.seen) continue;
    for (size_t i = 0; i < n && ok; ++i) ok = TokenIs(r.pattern[i], scan.tokens[i].type);
    if (!ok || (r.holds && !Holds(input, scan, r.pattern.rfind('o')))) continue;
    if (r.symbolic && !Symbolic(input, scan.tokens[0])) continue;
    *begin = scan.tokens[0].begin;
    *end = scan.tokens[n - 1].end;
    return &r;
  }
  return nullptr;
}

// Judges one text in every context; fills *result on a hit, its offset
// counted from base.
bool Judge(std::string_view input, uint32_t base, int level, SqliResult* result) {
  for (SqlContext context : {SqlContext::kBare, SqlContext::kSingleQuote, SqlContext::kDoubleQuote,
                             SqlContext::kBacktick}) {
    // A quoted context only differs from plain text if the input holds
    // the quote that would close the literal.
    if (context == SqlContext::kSingleQuote && input.find('\'') == std::string_view::npos) continue;
    if (context == SqlContext::kDoubleQuote && input.find('"') == std::string_view::npos) continue;
    if (context == SqlContext::kBacktick && input.find('`') == std::string_view::npos) continue;
    Scan scan;
    scan.level = level;
    Tokenise(input, context, &scan);
    // A rule that describes the whole shape from the start names it better
    // than one that matched a token pair anywhere (1 and sleep(5) is 1&f).
    const Rule* rule = nullptr;
    uint32_t begin = 0;
    uint32_t end = 0;
    // union select and a stacked destructive statement are named as such
    // wherever they stand; the other rules that match anywhere give way.
    const bool strong = scan.hit != nullptr && (scan.hit->pattern == "U" || scan.hit->pattern == ";K");
    if (!strong) rule = MatchFixed(input, scan, Bit(context), &begin, &end);
    if (rule == nullptr && scan.hit != nullptr) {
      rule = scan.hit;
      begin = scan.hit_begin;
      end = scan.hit_end;
    }
    if (rule == nullptr) continue;
    result->detected = true;
    result->context = context;
    result->rule = rule->pattern;
    result->why = rule->why;
    Fill(scan, result->fingerprint);
    result->offset = base + begin;
    result->length = end - begin;
    return true;
  }
  return false;
}

// Query operators of document stores, written as a parameter name's
// subscript: user[$ne]=x makes the application's filter {"user": {"$ne":
// "x"}}, which matches every record. No form field is named so.
constexpr std::string_view kDocumentOperators[] = {
    "ne", "eq", "gt", "gte", "lt", "lte", "in", "nin", "regex", "where", "exists", "expr",
    "or", "and", "not", "nor", "elemmatch", "all", "size", "type", "mod", "text"};
constexpr Rule kDocumentOperatorRule{"[$", kAll, Match::kAnywhere,
                                     "a document-store query operator as a subscript: user[$ne]=, [$gt]"};

bool DocumentOperator(std::string_view input, SqliResult* result) {
  for (size_t at = input.find("[$"); at != std::string_view::npos; at = input.find("[$", at + 2)) {
    char buf[12];
    size_t n = 0;
    size_t i = at + 2;
    while (i < input.size() && n < sizeof buf && IsWordStart(static_cast<unsigned char>(input[i])) &&
           input[i] != '$' && input[i] != '@') {
      buf[n++] = static_cast<char>(Lower(static_cast<unsigned char>(input[i++])));
    }
    if (i >= input.size() || input[i] != ']') continue;
    const std::string_view op(buf, n);
    for (std::string_view known : kDocumentOperators) {
      if (op != known) continue;
      result->detected = true;
      result->rule = kDocumentOperatorRule.pattern;
      result->why = kDocumentOperatorRule.why;
      result->offset = static_cast<uint32_t>(at);
      result->length = static_cast<uint32_t>(i + 1 - at);
      return true;
    }
  }
  return false;
}

constexpr Rule kWholeNameRule{"X", kAll, Match::kWhole,
                              "a system catalogue or procedure as the whole value: information_schema, xp_cmdshell",
                              false, 2};

// The whole input, lowercased, as a name of kSystemNames (or at level 3
// kSystemDatabases).
void WholeSystemName(std::string_view input, int level, SqliResult* result) {
  char buf[kMaxWord];
  if (input.size() > sizeof buf) return;
  for (size_t i = 0; i < input.size(); ++i) buf[i] = static_cast<char>(Lower(static_cast<unsigned char>(input[i])));
  const std::string_view w(buf, input.size());
  // "pg_user" alone is also what a set-up form names its database user's
  // field; with a member (pg_user.usename) it is the catalogue.
  bool hit = IsSystemName(w) && w != "pg_user";
  for (std::string_view d : kSystemDatabases) hit = hit || (level >= 3 && w == d);
  if (!hit) return;
  result->detected = true;
  result->rule = kWholeNameRule.pattern;
  result->why = kWholeNameRule.why;
  result->fingerprint[0] = 'X';
  result->offset = 0;
  result->length = static_cast<uint32_t>(input.size());
}

bool IsKeyByte(unsigned char c) {
  return IsWordChar(c) || c == '.' || c == '[' || c == ']' || c == '-';
}

// Length of "key=" at the start of text (a key of at most 64 key bytes and
// a single '='), 0 if text does not start so.
size_t KeyAssignment(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && i < 64 && IsKeyByte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0 || i >= text.size() || text[i] != '=') return 0;
  if (i + 1 < text.size() && text[i + 1] == '=') return 0;
  return i + 1;
}

}  // namespace

uint32_t SqliFingerprint(std::string_view input, SqlContext context,
                         char (&out)[kSqliMaxTokens + 1]) {
  Scan scan;
  scan.judge = false;
  Tokenise(input, context, &scan);
  // A literal the input never closes is all one string.
  if (scan.count == 0 && context != SqlContext::kBare) {
    scan.tokens[scan.count++] = {context == SqlContext::kBacktick ? 'q' : 's', 0, 0};
  }
  Fill(scan, out);
  return scan.count;
}

SqliResult DetectSqli(std::string_view input, int level) {
  SqliResult result;
  // Letters, digits and "_.@/" alone make one name, number or path: no
  // token rule of sensitivity 1 or 2 can flag such a value, so there it is
  // not tokenised.
  bool structure = false;
  bool underscore = false;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    structure = structure || !(IsWordChar(u) || u == '.' || u == '/') || u >= 0x80 || u == '$';
    underscore = underscore || u == '_';
  }
  if (!structure) {
    // Unless it is a catalogue or procedure named whole: no form field
    // holds "information_schema" or "xp_cmdshell", a value the injection
    // reads or runs in a query that takes a name. At sensitivity 2 only
    // the names with a '_' (the detector table's trigger bytes hand over
    // no value of plain letters; "sysobjects" alone is read at 3, with
    // SQL Server's own databases). Sensitivity 1 leaves names alone: a
    // database console sends them.
    if (level >= 3 || (level == 2 && underscore)) WholeSystemName(input, level, &result);
    // Sensitivity 3 also reads a single word as a token: an operator
    // alone ("XOR", "RLIKE").
    if (level < 3 || result.detected) return result;
  }
  if (DocumentOperator(input, &result)) return result;
  if (Judge(input, 0, level, &result)) return result;
  // A value that holds "key=value" pairs carries values of its own: a
  // parameter name sent encoded with its '=' ("pay%3DAND+1%3D1" is the
  // name "pay=AND 1=1"), a query string inside a value, a name=value list.
  // Each value after "key=" (up to a '&' that starts the next "key=") is
  // judged as a value of its own. Segments do not overlap: linear.
  size_t value = KeyAssignment(input);  // where a value starts; 0: none yet
  size_t amp = value == 0 ? input.find('&') : std::string_view::npos;
  for (;;) {
    if (value == 0) {
      size_t key = 0;
      while (amp != std::string_view::npos && (key = KeyAssignment(input.substr(amp + 1))) == 0) {
        amp = input.find('&', amp + 1);
      }
      if (amp == std::string_view::npos) break;
      value = amp + 1 + key;
    }
    // The value ends at the next '&' that starts a pair.
    size_t end = input.find('&', value);
    size_t next = 0;
    while (end != std::string_view::npos && (next = KeyAssignment(input.substr(end + 1))) == 0) {
      end = input.find('&', end + 1);
    }
    const size_t stop = end == std::string_view::npos ? input.size() : end;
    if (stop > value && Judge(input.substr(value, stop - value), static_cast<uint32_t>(value), level, &result)) {
      return result;
    }
    if (end == std::string_view::npos) break;
    value = end + 1 + next;
  }
  return result;
}

}  // namespace nb::detect
