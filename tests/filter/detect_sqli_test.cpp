// SQL injection detector: a table of attacks that must be caught (with the
// rule and the fragment they are caught by where that shows the reading is
// right) and a table of benign look-alikes that must pass, plus the
// fingerprints of the contexts and the edges of the lexer.
#include "filter/detect/sqli.h"

#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace nb::detect {
namespace {

struct Attack {
  const char* input;
  const char* rule;      // expected rule pattern, or nullptr for any
  const char* fragment;  // expected matched fragment, or nullptr for any
};

const Attack kAttacks[] = {
    // Tautologies after a quote breakout.
    {"1' or '1'='1", "s&vo", "' or '1'="},
    {"' or 1=1--", "s&vo", "' or 1="},
    {"' OR 'x' LIKE 'x", "s&vo", nullptr},
    {"\" or \"\"=\"", "s&vo", nullptr},
    {"') or ('a'='a", "s)&", "') or"},
    {"' or 1--", "s&vc", nullptr},
    // Tautologies in a bare (numeric) context.
    {"1 or 1=1", "1&vo", "1 or 1="},
    {"-1 OR 1=1", "1&vo", nullptr},
    {"1) or (1=1", "1)&(vo", nullptr},
    {"1 || 1=1", "1&vo", nullptr},
    {"1 and not 1=2", "1&vo", nullptr},
    // Comments ending the query.
    {"admin'--", "sc", "'--"},
    {"admin'#", "sc", "'#"},
    {"admin'/*", "sc", nullptr},
    {"admin' -- \n", "sc", nullptr},
    // Union select, with case, blank and comment tricks.
    {"1 union select 1,2,3", "U", "union select"},
    {"1 UNION ALL SELECT null,null--", "U", nullptr},
    {"1/**/UnIoN/**/SeLeCt/**/1", "U", "UnIoN/**/SeLeCt"},
    {"1\tunion\nselect\r1", "U", nullptr},
    {"1/*!50000union*/ select 1", "U", nullptr},
    {"-1' union select password from users--", "U", nullptr},
    {"1 union (select 1)", "U", nullptr},
    {"1 union#\nselect 1", "U", nullptr},
    // Stacked queries.
    {"1; drop table users", ";K", "; drop table"},
    {"'; DROP TABLE users; --", ";K", nullptr},
    {"1'; select pg_sleep(5)--", "s;k", nullptr},
    {"1; exec master..xp_cmdshell 'dir'", nullptr, nullptr},
    {"x'; insert into admins values('me')--", nullptr, nullptr},
    // Time-based and function forms.
    {"1 and sleep(5)", "1&f", "1 and sleep(5)"},
    {"1' and sleep(5)", "s&f", nullptr},
    {"1 AND BENCHMARK(5000000,MD5(1))", "1&f", nullptr},
    {"1' waitfor delay '0:0:5'--", "sK", nullptr},
    {"'+sleep(5)+'", "saf", nullptr},
    {"1-sleep(5)", "1af", nullptr},
    {"' || (select password from users) || '", "s&(k", nullptr},
    {"1 and ascii(substring(user(),1,1))>64", "1&vo", nullptr},
    // Hex and char() instead of quotes.
    {"' or 0x61=0x61--", "s&vo", nullptr},
    {"' or username=char(97,100,109)--", "s&vo", nullptr},
    {"' or char(49)=char(49)", "s&vo", nullptr},
    {"' AND 1=CONVERT(int,@@version)--", "s&vo", nullptr},
    // Probing the column count.
    {"' order by 3--", "sB1", nullptr},
    // Nested breakouts: a run of parentheses reads as one.
    {"x\")) and (select*from(select(sleep(5)))x) --", "s)&", nullptr},
    {"foo')waitfor delay'5:0:20'--", "s)K", nullptr},
    {"x'); select 1--", "s);", nullptr},
    {"x' (select load_file('/etc/passwd')) '", "s(k", nullptr},
    {"x\"=sleep(12)=\"", "sof", nullptr},
    // A value pasted inside IN (...) or a call: the list closed first.
    {"1) and sleep(5)", "1)&f", nullptr},
    {"1); select 1", "1);k", nullptr},
    // Conditions appended to the application's own.
    {"AND 7639=(", "&vo(", nullptr},
    {"or 1=1", "&vo1", "or 1=1"},
    {"and object_type = '", "&vos", nullptr},
    {"OR (7319=8742)", "&(vo", nullptr},
    {"|| langCode == '", "&vos", nullptr},
    {"&&(l=!0)", "&(vo", nullptr},
    {";update users", ";k", nullptr},
    // IN lists and sub-queries.
    {"in (0,1)", "i(1,1", nullptr},
    {" in ( select id from t where 1", "i(S", "in ( select"},
    {"1)and (select*from(select(sleep(12)))a)--", nullptr, nullptr},
    {"1 FROM(select count(*),concat(0x7e,version()))x", "(Sf", nullptr},
    {"from(select(sleep(20)))a)", nullptr, nullptr},
    // Stalling calls, open calls, catalogues and procedures anywhere.
    {"sleep(20)", "T", "sleep(20)"},
    {"2010-01-01' sleep(20.to_i) '", "T", nullptr},
    {"BENChmARk(2999999,Md5(NoW('')", "T", nullptr},
    {"concat (", "e", nullptr},
    {"extractvalue(", "e", nullptr},
    {"SLEEP   ( ", "e", nullptr},
    {"from information_schema.tables", "X", "information_schema.tables"},
    {" exec xp_cmdshell", "X", nullptr},
    {"1;exec sp_executesql @q", "X", nullptr},
    // A value that is a whole always-true condition of literals.
    {"1=1", "1o1", "1=1"},
    {"11!=1", "1o1", nullptr},
    {"'a'='a", "sos", nullptr},
    {"b,1=1", "v,1o1", nullptr},
    // A condition appended and left open; HAVING probes; a statement
    // ended and commented out.
    {"oR pmw==", "&vo", nullptr},
    {"&& setPath !=", "&vo", nullptr},
    {"HAVING 1=", "B1o", nullptr},
    {"DROP sampletable;--", "kv;c", nullptr},
    {";SET @OLD_SQL_MODE=0", ";k", nullptr},
    // The select list of the application's query closed, aliased, FROM.
    {") AS t FROM", "]AvF", ") AS t FROM"},
    {"count(*)) as cc FROM users", "]AvFv", nullptr},
    {"` AS `edit_user_id` from", "qAvF", nullptr},
    // The tail of a select; WHERE with literals; a sub-query left open.
    {"FROM ack_variable WHERE name=\"cron_last\";", "FvWvo", nullptr},
    {"FROM termine GROUP BY tag1", "FvBn", nullptr},
    {"from `db`.`t` limit", "Fq.q", nullptr},
    {"SELECT a WHERE 9896=9896;SELECT b", "W1o1", "WHERE 9896=9896"},
    {"@example.com&name=(select", "(S", nullptr},
    // Back-quoted catalogues; writing files.
    {"from `information_schema`", "X", "`information_schema`"},
    {"' into outfile '/tmp/x", "X", nullptr},
    // A value that carries key=value pairs: a parameter name sent encoded
    // with its '=', a query string inside a value.
    {"pay=AND 2771=1709)", "&vo1", "AND 2771=1709"},
    {"pay=||(e ===", "&(vo", nullptr},
    {"redirect=/home&id=1 or 1=1", "1&vo", "1 or 1="},
    // Document-store operators as a name's subscript.
    {"u_id[$ne]", "[$", "[$ne]"},
    {"[$lte]asdfsd", "[$", nullptr},
    // A catalogue or procedure as the whole value (with a '_', the
    // detector table's trigger); a stalling function named after select.
    {"information_schema", "X", "information_schema"},
    {"PG_Catalog", "X", nullptr},
    {"xp_cmdshell", "X", nullptr},
    {"Utl_Http", "X", nullptr},
    {"select pg_sleep", "X", "pg_sleep"},
    // A SQL function joined to a '(' left open at the end by punctuation.
    {"version=(", "e", "version=("},
    {"year]=(", "e", nullptr},
    {"length||(", "e", nullptr},
    {"md5\\(", "e", nullptr},
    {"if !(", "e", nullptr},
    {"user/?( ", "e", nullptr},
    {"EXEC (", "e", nullptr},
    // Strings spelt in hex: in a string-building call, after select.
    {"concat(0x7e,version(),0x7e)", "H", "concat(0x7e,version(),0x7e)"},
    {"(extractvalue(1,concat(0x5c,user(", "H", nullptr},
    {"select 0x61646d696e", "Sh", "select 0x61646d696e"},
    // T-SQL batches, dynamic SQL, CASE probes.
    {"declare @s varchar(99)", "D", "declare @s"},
    {"DECLARE/**/@x", "D", nullptr},
    {"x' execute immediate 'drop table t'", "E", nullptr},
    {") when 1 then 1 else", "]wvt", nullptr},
    {"1 and case when 1=1 then 1 end", nullptr, nullptr},
    {"(case when 1=1 then", "C1o1t", nullptr},
    // Comparisons and conditions the application's query finishes.
    {"name LIKE '", "vo'", "name LIKE '"},
    {"id = ' ", "vo'", nullptr},
    {") like (", "]o(", nullptr},
    {"5 and(", "1&(", nullptr},
    {"1 AS \"x\" FROM", "1AsF", nullptr},
    {"` < 0) AND `", "qov)&", nullptr},
    // MySQL's ODBC escape around a condition.
    {"7 or {x sleep(3)}", "1&f", nullptr},
};

const char* const kBenign[] = {
    "O'Brien",
    "O'Neil-O'Brien & Sons",
    "select a size",
    "Select your size or colour",
    "1 or 2 items",
    "1 or 2-3 years",
    "I'd like 1 or 2 - maybe 3",
    "drop me a line",
    "Please update my address; delete the old one",
    "Save your work; shutdown the machine",
    "It's 5 o'clock; select one",
    "rock 'n' roll",
    "Item #3 'blue'",
    "\"Be yourself\" -- Oscar Wilde",
    "He said \"hello\" and left",
    "john.o'neil@example.com",
    "$12.99",
    "1,299.00",
    "-5",
    "2024-01-31",
    "C:\\Program Files\\App\\app.exe",
    "https://example.com/search?q=a&b=1#top",
    "Tom & Jerry",
    "`SELECT * FROM t WHERE a = 1`",
    "order by price",
    "The union selected a new leader",
    "a -- b",
    // Look-alikes of the rules above: prose that starts with a logic word,
    // IN and function names in text, calls with words, a snippet that
    // starts with a whole statement.
    "and time = money",
    "Or maybe not",
    "in (brackets) we trust",
    "in 2024 (or so)",
    "I need sleep (8 hours)",
    "sleep(lots)",
    "max(3) per person",
    "Round (2.5) up",
    "(select one)",
    "(Select all that apply)",
    "SELECT count(*) FROM orders GROUP BY status HAVING count(*) > 10;",
    "SELECT name, email FROM customers WHERE country = 'IE' ORDER BY name;",
    "users; update the list",
    "first_name",
    "user_tables_count",  // starts like a catalogue, is a name of its own
    "pg_user",            // a set-up form's field as well as a catalogue
    "sysobjects",         // plain letters: no trigger byte at sensitivity 2
    "and",
    "'",
    "''",
    // Look-alikes of the later rules: comparisons with a name or of unequal
    // literals (a contradiction selects nothing), sums, ratings, lists
    // with "as ... from" in prose, prose with WHERE and FROM, pairs whose
    // values are plain, braces and dollars in ordinary text.
    "x=1",
    "size > 10",
    "11=1",
    "1=11",
    "2+2=4",
    "5/5 stars",
    "1, 2 or 3",
    "Rated 4=good",
    "I got these (two) as gifts from my aunt",
    "(see above) as quoted from the book",
    "known as Bob from accounting",
    "As seen from space",
    "where 2 roads meet",
    "Where is 1=1 used in SQL?",
    "from Paris where we stayed",
    "From Anna, group by age",
    "I'll SET @bob as admin",
    "Meet me at 5; set the table",
    "a=b&c=d",
    "q=rock and roll&page=2",
    "name=O'Brien&city=Cork",
    "price[$]=5",
    "{\"$ref\": \"#/definitions/a\"}",
    // Look-alikes of the rules read with the catalogue names, the open
    // functions, hex, CASE, DECLARE and the open quote: C code with hex
    // and a cast, a call closed in prose, a quote that goes on, HTML left
    // open in a draft, prose with "case when", "when ... then", a
    // mention, a nickname, markdown code spans, a snippet with a CASE over
    // a column, a placeholder.
    "if (flags & 0x10) return;",
    "printf(\"%c\", char(0x41));",
    "user? (optional)",
    "Which year (see below)",
    "I like 'em big",
    "<div class=\"",
    "in case when it rains then we stay in",
    "when 2 then 3",
    "I declare @bob the winner",
    "Execute immediate orders",
    "Bob as \"the boss\" from Leeds",
    "`x` > 0 means positive",
    "SELECT CASE WHEN status = 1 THEN 'open' END FROM t",
    "Hello {name}, your order {if any}",
    "",
};

TEST(DetectSqli, CatchesEachAttack) {
  int caught = 0;
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.input);
    const std::string input(a.input);
    const SqliResult r = DetectSqli(input);
    EXPECT_TRUE(r.detected);
    if (!r.detected) continue;
    ++caught;
    if (a.rule != nullptr) {
      EXPECT_EQ(r.rule, a.rule) << "fingerprint " << r.fingerprint;
    }
    if (a.fragment != nullptr) {
      EXPECT_EQ(input.substr(r.offset, r.length), a.fragment);
    }
    EXPECT_LE(static_cast<size_t>(r.offset) + r.length, input.size());
    EXPECT_FALSE(r.why.empty());
  }
  std::printf("sqli attacks caught: %d of %zu\n", caught, std::size(kAttacks));
}

TEST(DetectSqli, PassesBenignLookAlikes) {
  int flagged = 0;
  for (const char* text : kBenign) {
    const SqliResult r = DetectSqli(text);
    EXPECT_FALSE(r.detected) << text << ": rule " << r.rule << ", fingerprint " << r.fingerprint;
    flagged += r.detected ? 1 : 0;
  }
  std::printf("sqli benign flagged: %d of %zu\n", flagged, std::size(kBenign));
}

// What each sensitivity reads: catalogue names alone from 2 (with a '_',
// the trigger byte there) or 3 (plain letters), operators alone, an
// order-by alone, a statement that starts the value, open IN lists and
// conditions only at 3; words a form offers as choices never.
TEST(DetectSqli, ReadsEachLevel) {
  struct Case {
    const char* input;
    bool level1, level2, level3;
  };
  const Case cases[] = {
      {"information_schema", false, true, true},
      {"sysobjects", false, false, true},
      {"tempdb", false, false, true},
      {"mysql.user", false, false, true},
      {"||", false, false, true},
      {"<=>", false, false, true},
      {"XOR", false, false, true},
      {"RLIKE", false, false, true},
      {">>", false, false, true},
      {"order by", false, false, true},
      {"ALTER TABLE `t` ADD `c` INT", false, false, true},
      {"` REGEXP ", false, false, true},
      {"IN (", false, false, true},
      {"/3 or ", false, false, true},
      {"1 or 1=1", true, true, true},
      {"like", false, false, false},
      {"or", false, false, false},
      {"O'Brien", false, false, false},
      {"1 or 2 items", false, false, false},
      {"Tom & Jerry", false, false, false},
      {"first_name", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DetectSqli(c.input, 1).detected, c.level1);
    EXPECT_EQ(DetectSqli(c.input, 2).detected, c.level2);
    EXPECT_EQ(DetectSqli(c.input, 3).detected, c.level3);
  }
}

// The same text read in each context: the quote that closes the
// application's literal turns the rest into code.
TEST(DetectSqli, FingerprintsEachContext) {
  struct Case {
    const char* input;
    const char* bare;
    const char* single;
    const char* dbl;
  };
  const Case cases[] = {
      {"1' or '1'='1", "1s1s1", "s&sos", "s"},
      {"O'Brien", "ns", "sn", "s"},
      {"a\" or 1=1 -- x", "ns", "s", "s&1o1c"},
      // An escaped quote does not close the literal; a doubled one neither.
      {"it\\' or 1=1", "nxs", "s", "s"},
      {"'' or 1=1", "s&1o1", "s", "s"},
      {"5.5e3 + 0x1F - .5", "1aha1", "s", "s"},
      {"x'41' = N'a'", "1os", "s1sn'", "s"},
      {"1 and ((( 1=1 )))", "1&(1o1)", "s", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    char fp[kSqliMaxTokens + 1];
    SqliFingerprint(c.input, SqlContext::kBare, fp);
    EXPECT_STREQ(fp, c.bare);
    SqliFingerprint(c.input, SqlContext::kSingleQuote, fp);
    EXPECT_STREQ(fp, c.single);
    SqliFingerprint(c.input, SqlContext::kDoubleQuote, fp);
    EXPECT_STREQ(fp, c.dbl);
  }
}

TEST(DetectSqli, ReportsTheContextOfTheBreakout) {
  EXPECT_EQ(DetectSqli("1 or 1=1").context, SqlContext::kBare);
  EXPECT_EQ(DetectSqli("x' or 1=1").context, SqlContext::kSingleQuote);
  EXPECT_EQ(DetectSqli("x\" or 1=1").context, SqlContext::kDoubleQuote);
  EXPECT_EQ(DetectSqli("` AS `x` from").context, SqlContext::kBacktick);
}

// A ')' the value did not open reads as ']'; a balanced one stays ')'.
TEST(DetectSqli, MarksParenthesesTheValueDidNotOpen) {
  char fp[kSqliMaxTokens + 1];
  SqliFingerprint("a) as t from", SqlContext::kBare, fp);
  EXPECT_STREQ(fp, "n]AnF");
  SqliFingerprint("(a) as t from", SqlContext::kBare, fp);
  EXPECT_STREQ(fp, "(n)AnF");
  SqliFingerprint("(a)) as t", SqlContext::kBare, fp);
  EXPECT_STREQ(fp, "(n]An");
  SqliFingerprint("` AS `x` from", SqlContext::kBacktick, fp);
  EXPECT_STREQ(fp, "qAqF");
}

// Long inputs: the fingerprint keeps its first tokens, but the rules that
// match anywhere still see a union or a stacked statement far in, and a
// huge unbalanced call or comment ends without reading past the input.
TEST(DetectSqli, LongInputsStayBounded) {
  std::string padded;
  for (int i = 0; i < 2000; ++i) padded += "a and ";
  EXPECT_FALSE(DetectSqli(padded).detected);
  const SqliResult far = DetectSqli(padded + "1 union select 1");
  ASSERT_TRUE(far.detected);
  EXPECT_EQ(far.rule, "U");
  EXPECT_EQ(far.offset, padded.size() + 2);
  EXPECT_EQ(std::string(far.fingerprint).size(), kSqliMaxTokens);

  EXPECT_TRUE(DetectSqli("1 and sleep(" + std::string(100000, '(')).detected);
  EXPECT_TRUE(DetectSqli("admin'/*" + std::string(100000, '*')).detected);
  EXPECT_FALSE(DetectSqli(std::string(100000, '\'')).detected);
  EXPECT_FALSE(DetectSqli(std::string(100000, 'a')).detected);
  // Many key=value pairs: each value judged once, the hit named inside the
  // whole input.
  std::string pairs = "k=v";
  for (int i = 0; i < 20000; ++i) pairs += "&&k=a&b";
  EXPECT_FALSE(DetectSqli(pairs).detected);
  const SqliResult last = DetectSqli(pairs + "&id=1 or 1=1");
  ASSERT_TRUE(last.detected);
  EXPECT_EQ(last.offset, pairs.size() + 4);
  // Input that is not text at all.
  const std::string binary("\0\xff'\x80 or\0 1=1", 12);
  (void)DetectSqli(binary);
}

}  // namespace
}  // namespace nb::detect
