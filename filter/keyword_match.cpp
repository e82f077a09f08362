// Keyword matching: a per-list index for the plain keywords (one pass over the
// text whatever the number of keywords), PCRE2 with JIT for the expressions,
// and a combined alternation of all expressions that lets a clean text be
// cleared with one scan instead of one per expression.
#include "filter/keyword_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/diag.h"
#include "common/text_util.h"
#include "policy/keyword_expr.h"

namespace nb::filter {

using policy::KeywordExprOptions;
using policy::KeywordList;
using policy::kKeywordExprDepthLimit;
using policy::kKeywordExprMatchLimit;
using policy::kKeywordExprMax;
using policy::kKeywordExprSize;
using policy::kKeywordPlainMax;
using policy::kKeywordPlainSize;
namespace {

// Marks a built cache in RegexCache::count (a stamp of 0 is a valid stamp).
constexpr uint32_t kCacheBuilt = 0x80000000u;

// Bounds the work an attacker's text can cause in an administrator's pattern.
// The client's expression tester uses the same bounds.
constexpr uint32_t kMatchLimit = kKeywordExprMatchLimit;
constexpr uint32_t kDepthLimit = kKeywordExprDepthLimit;
constexpr size_t kJitStackMax = 512 * 1024;

struct LowerTable {
  unsigned char map[256];
  constexpr LowerTable() : map() {
    for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
};
constexpr LowerTable kLower;

inline unsigned char Lower(char c) { return kLower.map[static_cast<unsigned char>(c)]; }

constexpr size_t kScanBytes = 3;  // bytes of a start the wide pass compares

// Everything built from one list.
struct CompiledList {
  // Plain keywords: lower-cased copies, lengths, original texts, and two
  // byte-indexed filters: keywords starting with a byte, and keywords whose
  // second byte is a byte (one-byte keywords pass the second filter always).
  uint32_t plain_count;
  uint8_t plain_len[kKeywordPlainMax];
  char plain_lower[kKeywordPlainMax][kKeywordPlainSize];
  char plain_text[kKeywordPlainMax][kKeywordPlainSize];
  uint64_t first[256];
  uint64_t second[256];
  uint64_t single;
  // Expressions in list order; a slot is null when its pattern did not compile.
  uint32_t expr_count;
  pcre2_code* expr[kKeywordExprMax];
  char expr_text[kKeywordExprMax][kKeywordExprSize];
  pcre2_code* combined;  // null when the patterns cannot be combined safely
  // A literal every match of an expression must contain (lower-cased; length
  // 0 when none was found), indexed like the plain keywords, so that one pass
  // over a text rules out every expression whose literal is absent.
  uint8_t lit_len[kKeywordExprMax];
  char lit_lower[kKeywordExprMax][kKeywordExprSize];
  uint32_t lit_first[256];
  uint32_t lit_second[256];
  uint32_t lit_single;
  uint32_t lit_none;  // compiled expressions without a literal: always asked
  // Where a scan must look closer, by the text's own bytes (every case of a
  // letter entered): one bit per byte pair that starts a plain keyword or a
  // literal (a one-byte one marks every pair it starts), and the bytes that
  // are a whole keyword or literal, for the text's last byte. Most positions
  // of a clean text are passed over with one look-up.
  uint64_t pairs[65536 / 64];
  uint8_t single_byte[256];
  // The same starts in eight buckets for a 16-byte-wide pass (see
  // StartCandidates): bit b of nibbles[k][0][x & 15] & nibbles[k][1][x >> 4]
  // says byte x may be byte k of a start of bucket b.
  uint8_t nibbles[kScanBytes][2][16];
};
static_assert(kKeywordExprMax <= 32, "expression masks are 32 bits");

// Readers match under the shared lock; a rebuild or release takes it
// exclusively. Writers are preferred so a steady stream of requests cannot
// hold off a rebuild.
pthread_rwlock_t* CacheLock() {
  static pthread_rwlock_t* lock = [] {
    static pthread_rwlock_t l;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l, &attr);
    pthread_rwlockattr_destroy(&attr);
    return &l;
  }();
  return lock;
}

// Per-thread match state: one match block and a match context with limits and
// its own JIT stack.
struct MatchTls {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  bool tried = false;
  ~MatchTls() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (context != nullptr) pcre2_match_context_free(context);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

MatchTls* ThreadMatch() {
  thread_local MatchTls tls;
  if (!tls.tried) {
    tls.tried = true;
    tls.data = pcre2_match_data_create(1, nullptr);
    tls.context = pcre2_match_context_create(nullptr);
    tls.stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (tls.context != nullptr) {
      pcre2_set_match_limit(tls.context, kMatchLimit);
      pcre2_set_depth_limit(tls.context, kDepthLimit);
      if (tls.stack != nullptr) pcre2_jit_stack_assign(tls.context, nullptr, tls.stack);
    }
  }
  return tls.data != nullptr && tls.context != nullptr ? &tls : nullptr;
}

// 1 match (start/end filled), 0 none, -1 engine failure.
int MatchAt(const pcre2_code* code, std::string_view text, size_t start, size_t* mstart, size_t* mend) {
  MatchTls* tls = ThreadMatch();
  if (tls == nullptr) return -1;
  size_t jit_size = 0;
  const bool jit = pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size != 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = jit ? pcre2_jit_match(code, subject, text.size(), start, 0, tls->data, tls->context)
               : pcre2_match(code, subject, text.size(), start, 0, tls->data, tls->context);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return -1;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(tls->data);
  if (mstart != nullptr) *mstart = ov[0];
  if (mend != nullptr) *mend = ov[1];
  return 1;
}

pcre2_code* Compile(std::string_view pattern, uint32_t site_code) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   KeywordExprOptions(), &err, &off, nullptr);
  if (code == nullptr) {
    char msg[256];
    PCRE2_UCHAR why[120];
    if (pcre2_get_error_message(err, why, sizeof why) < 0) std::strcpy(reinterpret_cast<char*>(why), "?");
    std::snprintf(msg, sizeof msg, "RegExp|%.*s: %s at %zu", static_cast<int>(pattern.size()), pattern.data(),
                  reinterpret_cast<const char*>(why), static_cast<size_t>(off));
    ReportError(site_code, kReportDebug, nullptr, msg);
    return nullptr;
  }
  // Without JIT the interpreter runs the same pattern; only speed differs.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// A pattern can join the combined alternation only when wrapping it in a
// group cannot change what it matches: no back-references (group numbers
// shift), no quoting that could swallow the wrapper, no verbs or inline
// option groups (a (?x) would turn the wrapper into a comment).
bool Combinable(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      char n = p[i + 1];
      if ((n >= '1' && n <= '9') || n == 'g' || n == 'k' || n == 'Q' || n == 'E') return false;
      ++i;
      continue;
    }
    if (p[i] == '(' && (p[i + 1] == '*' || p[i + 1] == '?')) {
      if (p[i + 1] == '*') return false;
      if (i + 2 >= p.size()) return false;
      char k = p[i + 2];
      if (k == ':' || k == '=' || k == '!') continue;
      if (k == '<' && i + 3 < p.size() && (p[i + 3] == '=' || p[i + 3] == '!')) continue;
      return false;
    }
  }
  return true;
}

// The longest run of characters that every match of pattern `p` contains
// one after the other, lower-cased into `out` (capacity kKeywordExprSize);
// its length, 0 when none can be proved. Only a plain sequence of atoms is
// read: a group, an alternation, a brace, or an escape other than a
// backslashed punctuation character gives 0, since any of them could make a
// character optional or let a match avoid it. An atom that is not a plain
// printable ASCII character (a class, '.', an anchor) ends a run, and so does
// a quantifier, which also drops the character it applies to unless it
// requires one at least ('+'). Letters are compared without case, as the
// expressions are compiled caseless.
size_t RequiredLiteral(std::string_view p, char* out) {
  char run[kKeywordExprSize];
  size_t run_len = 0;
  size_t best = 0;
  bool last_literal = false;  // the previous atom is the run's last character
  auto end_run = [&] {
    if (run_len > best) {
      best = run_len;
      std::memcpy(out, run, run_len);
    }
    run_len = 0;
    last_literal = false;
  };
  for (size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '(' || c == ')' || c == '|' || c == '{' || c == '}') return 0;
    if (c == '?' || c == '*' || c == '+') {
      if (last_literal && c != '+') --run_len;
      end_run();
      // A lazy or possessive mark belongs to the quantifier.
      if (i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '+')) ++i;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      // The options allow an empty class, so the first ']' closes it; a
      // POSIX class or an escape inside is not followed here.
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\' || (p[j] == '[' && j + 1 < p.size() &&
                              (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '='))) {
          return 0;
        }
        ++j;
      }
      if (j >= p.size()) return 0;
      end_run();
      i = j;
      continue;
    }
    if (c == '.' || c == '^' || c == '$') {
      end_run();
      continue;
    }
    unsigned char lit = c;
    if (c == '\\') {
      if (i + 1 >= p.size()) return 0;
      lit = static_cast<unsigned char>(p[i + 1]);
      const bool punct = lit >= 0x21 && lit <= 0x7e && !((lit >= '0' && lit <= '9') || (lit >= 'A' && lit <= 'Z') ||
                                                          (lit >= 'a' && lit <= 'z'));
      if (!punct) return 0;
      ++i;
    }
    if (lit < 0x20 || lit > 0x7e) {
      end_run();
      continue;
    }
    run[run_len++] = static_cast<char>(Lower(static_cast<char>(lit)));
    last_literal = true;
  }
  end_run();
  return best;
}

void FreeCompiled(CompiledList* c) {
  if (c == nullptr) return;
  for (uint32_t i = 0; i < c->expr_count; ++i) {
    if (c->expr[i] != nullptr) pcre2_code_free(c->expr[i]);
  }
  if (c->combined != nullptr) pcre2_code_free(c->combined);
  std::free(c);
}

size_t SlotLength(const char* slot, size_t size) { return strnlen(slot, size - 1); }

// Enters the start of a lower-cased keyword or literal (`n` >= 1 bytes) into
// the scan's pass-over tables.
void MarkStart(CompiledList* c, const char* lower, size_t n) {
  auto cases = [](char ch, unsigned char out[2]) {
    out[0] = static_cast<unsigned char>(ch);
    out[1] = ch >= 'a' && ch <= 'z' ? static_cast<unsigned char>(ch - 32) : out[0];
  };
  unsigned char a[2];
  cases(lower[0], a);
  for (unsigned char x : a) {
    if (n == 1) {
      c->single_byte[x] = 1;
      for (unsigned y = 0; y < 256; ++y) {
        const unsigned pair = static_cast<unsigned>(x) << 8 | y;
        c->pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
      }
      continue;
    }
    unsigned char b[2];
    cases(lower[1], b);
    for (unsigned char y : b) {
      const unsigned pair = static_cast<unsigned>(x) << 8 | y;
      c->pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
    }
  }
  // The wide scan's buckets: one-byte starts in 7, two-byte ones in 6 (any
  // byte may follow either), longer ones by their first byte in 0-5, so that
  // starts sharing a first byte share a bucket and a bucket's later bytes
  // are those of few first bytes.
  const unsigned bucket = n == 1 ? 7 : n == 2 ? 6 : static_cast<unsigned char>(lower[0]) % 6u;
  const auto bit = static_cast<uint8_t>(1u << bucket);
  for (size_t k = 0; k < kScanBytes; ++k) {
    uint8_t* lo = c->nibbles[k][0];
    uint8_t* hi = c->nibbles[k][1];
    if (k >= n) {  // past the start's end: any byte
      for (unsigned v = 0; v < 16; ++v) {
        lo[v] |= bit;
        hi[v] |= bit;
      }
      continue;
    }
    unsigned char v[2];
    cases(lower[k], v);
    for (unsigned char x : v) {
      lo[x & 15] |= bit;
      hi[x >> 4] |= bit;
    }
  }
}

CompiledList* Build(const KeywordList& list, uint32_t plain_count, uint32_t expr_count) {
  auto* c = static_cast<CompiledList*>(std::calloc(1, sizeof(CompiledList)));
  if (c == nullptr) {
    ReportError(41001, kReportDebug, nullptr, "keyword cache");
    return nullptr;
  }
  c->plain_count = plain_count;
  for (uint32_t k = 0; k < plain_count; ++k) {
    const size_t n = SlotLength(list.plain[k], kKeywordPlainSize);
    c->plain_len[k] = static_cast<uint8_t>(n);
    std::memcpy(c->plain_text[k], list.plain[k], n);
    for (size_t j = 0; j < n; ++j) c->plain_lower[k][j] = static_cast<char>(Lower(list.plain[k][j]));
    if (n == 0) continue;  // an empty keyword never matches
    const uint64_t bit = uint64_t{1} << k;
    c->first[static_cast<unsigned char>(c->plain_lower[k][0])] |= bit;
    if (n == 1) {
      c->single |= bit;
    } else {
      c->second[static_cast<unsigned char>(c->plain_lower[k][1])] |= bit;
    }
    MarkStart(c, c->plain_lower[k], n);
  }

  c->expr_count = expr_count;
  // "(?:p1)|(?:p2)|..." of every pattern; sized for the largest list.
  char joined[kKeywordExprMax * (kKeywordExprSize + 5)];
  size_t joined_len = 0;
  bool combine = expr_count > 1;
  uint32_t compiled = 0;
  for (uint32_t k = 0; k < expr_count; ++k) {
    const size_t n = SlotLength(list.expr[k], kKeywordExprSize);
    std::memcpy(c->expr_text[k], list.expr[k], n);
    std::string_view p(c->expr_text[k], n);
    c->expr[k] = Compile(p, 41002);
    if (c->expr[k] == nullptr) continue;
    ++compiled;
    const uint32_t bit = uint32_t{1} << k;
    const size_t lit = RequiredLiteral(p, c->lit_lower[k]);
    c->lit_len[k] = static_cast<uint8_t>(lit);
    if (lit == 0) {
      c->lit_none |= bit;
    } else {
      c->lit_first[static_cast<unsigned char>(c->lit_lower[k][0])] |= bit;
      if (lit == 1) {
        c->lit_single |= bit;
      } else {
        c->lit_second[static_cast<unsigned char>(c->lit_lower[k][1])] |= bit;
      }
      MarkStart(c, c->lit_lower[k], lit);
    }
    if (!Combinable(p)) combine = false;
    if (combine) {
      const int w = std::snprintf(joined + joined_len, sizeof joined - joined_len, "%s(?:%.*s)",
                                  joined_len != 0 ? "|" : "", static_cast<int>(p.size()), p.data());
      if (w < 0 || static_cast<size_t>(w) >= sizeof joined - joined_len) {
        combine = false;
      } else {
        joined_len += static_cast<size_t>(w);
      }
    }
  }
  if (combine && compiled > 1) {
    int err = 0;
    PCRE2_SIZE off = 0;
    c->combined = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined), joined_len,
                                KeywordExprOptions(), &err, &off, nullptr);
    if (c->combined != nullptr) pcre2_jit_compile(c->combined, PCRE2_JIT_COMPLETE);
  }
  return c;
}

// Takes the shared lock on an up-to-date cache of `list` and returns its
// compiled object (null and no lock held on failure). The counts are checked
// by the caller.
bool Fits(const RegexCache* cache, uint32_t plain_count, uint32_t expr_count) {
  auto* c = static_cast<const CompiledList*>(cache->compiled[0]);
  return (cache->count & kCacheBuilt) != 0 && c != nullptr && c->plain_count == plain_count &&
         c->expr_count == expr_count;
}

const CompiledList* Acquire(const KeywordList& list, RegexCache* cache, uint32_t plain_count,
                            uint32_t expr_count) {
  pthread_rwlock_t* lock = CacheLock();
  pthread_rwlock_rdlock(lock);
  if (Fits(cache, plain_count, expr_count) &&
      cache->stamp == __atomic_load_n(&list.load_time, __ATOMIC_ACQUIRE)) {
    return static_cast<const CompiledList*>(cache->compiled[0]);
  }
  pthread_rwlock_unlock(lock);

  pthread_rwlock_wrlock(lock);
  const uint32_t stamp = __atomic_load_n(&list.load_time, __ATOMIC_ACQUIRE);
  if (!Fits(cache, plain_count, expr_count) || cache->stamp != stamp) {
    CompiledList* fresh = Build(list, plain_count, expr_count);
    if (fresh == nullptr) {
      pthread_rwlock_unlock(lock);
      return nullptr;
    }
    FreeCompiled(static_cast<CompiledList*>(cache->compiled[0]));
    cache->compiled[0] = fresh;
    cache->stamp = stamp;
    cache->count = kCacheBuilt | expr_count;
  }
  pthread_rwlock_unlock(lock);

  // Whatever is cached now was built from the list no earlier than this
  // call began (another thread may already have rebuilt it for an even newer
  // stamp), so it is used as it is.
  pthread_rwlock_rdlock(lock);
  if (Fits(cache, plain_count, expr_count)) return static_cast<const CompiledList*>(cache->compiled[0]);
  pthread_rwlock_unlock(lock);
  ReportError(41003, kReportDebug, nullptr, "keyword cache changes under use");
  return nullptr;
}

void Release() { pthread_rwlock_unlock(CacheLock()); }

bool CheckCounts(const KeywordList& list, uint32_t* plain_count, uint32_t* expr_count) {
  *plain_count = __atomic_load_n(&list.plain_count, __ATOMIC_ACQUIRE);
  *expr_count = __atomic_load_n(&list.expr_count, __ATOMIC_ACQUIRE);
  if (*plain_count > kKeywordPlainMax || *expr_count > kKeywordExprMax) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "keyword list counts %u/%u", *plain_count, *expr_count);
    ReportError(41004, kReportDebug, nullptr, msg);
    return false;
  }
  return true;
}

bool EqualsLower(const char* text, const char* lower, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    if (Lower(text[j]) != static_cast<unsigned char>(lower[j])) return false;
  }
  return true;
}

// Bit set of the expressions that may match `text`: those whose required
// literal occurs in it, and those without one.
uint32_t ExprCandidates(const CompiledList& c, std::string_view text) {
  uint32_t found = c.lit_none;
  const uint32_t all = c.expr_count >= 32 ? ~uint32_t{0} : (uint32_t{1} << c.expr_count) - 1;
  const char* t = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n && found != all; ++i) {
    uint32_t m = c.lit_first[Lower(t[i])] & ~found;
    if (m == 0) continue;
    m &= i + 1 < n ? (c.lit_second[Lower(t[i + 1])] | c.lit_single) : c.lit_single;
    while (m != 0) {
      const int k = __builtin_ctz(m);
      m &= m - 1;
      const size_t len = c.lit_len[k];
      if (len <= n - i && EqualsLower(t + i, c.lit_lower[k], len)) found |= uint32_t{1} << k;
    }
  }
  return found;
}

// What a scan has found so far: plain keywords, and expressions whose
// literal occurs.
struct ScanState {
  uint64_t found;
  uint32_t cand;
};

// Looks closely at position i of the text u[0..n); true ends the scan (the
// list's first keyword was seen: nothing can come before it).
[[gnu::always_inline]] inline bool VisitPosition(const CompiledList& c, const unsigned char* u, size_t n, size_t i,
                                                 ScanState* st) {
  if (i + 1 < n) {
    const unsigned pair = static_cast<unsigned>(u[i]) << 8 | u[i + 1];
    if (((c.pairs[pair >> 6] >> (pair & 63)) & 1) == 0) return false;
  } else if (c.single_byte[u[i]] == 0) {
    return false;
  }
  const auto* t = reinterpret_cast<const char*>(u);
  const unsigned char ch = Lower(t[i]);
  const unsigned char next = i + 1 < n ? Lower(t[i + 1]) : 0;
  uint64_t m = c.first[ch] & ~st->found;
  uint32_t e = c.lit_first[ch] & ~st->cand;
  if ((m | e) == 0) return false;
  if (m != 0) {
    m &= i + 1 < n ? (c.second[next] | c.single) : c.single;
    while (m != 0) {
      const int k = __builtin_ctzll(m);
      m &= m - 1;
      const size_t len = c.plain_len[k];
      if (len <= n - i && EqualsLower(t + i, c.plain_lower[k], len)) st->found |= uint64_t{1} << k;
    }
    if ((st->found & 1) != 0) return true;
  }
  if (e != 0) {
    e &= i + 1 < n ? (c.lit_second[next] | c.lit_single) : c.lit_single;
    while (e != 0) {
      const int k = __builtin_ctz(e);
      e &= e - 1;
      const size_t len = c.lit_len[k];
      if (len <= n - i && EqualsLower(t + i, c.lit_lower[k], len)) st->cand |= uint32_t{1} << k;
    }
  }
  return false;
}

#if defined(__x86_64__)
// The buckets each of 16 bytes may belong to, from a pair of nibble tables.
__attribute__((target("ssse3"), always_inline)) inline __m128i Classify(__m128i v, const uint8_t* lo,
                                                                         const uint8_t* hi) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i lo_t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i hi_t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  return _mm_and_si128(_mm_shuffle_epi8(lo_t, _mm_and_si128(v, nibble)),
                       _mm_shuffle_epi8(hi_t, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
}

// Bit i set: position i of the 16 at `at` may start a keyword or literal (its
// byte and the next two fall in the same bucket). Reads 18 bytes.
__attribute__((target("ssse3"), always_inline)) inline uint32_t StartCandidates(const CompiledList& c,
                                                                                 const unsigned char* at) {
  static_assert(kScanBytes == 3, "three bytes compared");
  __m128i both = Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), c.nibbles[0][0], c.nibbles[0][1]);
  both = _mm_and_si128(both, Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), c.nibbles[1][0],
                                      c.nibbles[1][1]));
  both = _mm_and_si128(both, Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2)), c.nibbles[2][0],
                                      c.nibbles[2][1]));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(both, _mm_setzero_si128()))) & 0xffffu;
}

// The scan sixteen positions at a time; only those the buckets flag are
// visited. The last blocks come from a zero-padded copy: zeros after the text
// flag a position only for a start short enough to need none of them, and
// VisitPosition checks the last position as such.
__attribute__((target("ssse3"))) void ScanWide(const CompiledList& c, const unsigned char* u, size_t n,
                                               ScanState* st) {
  size_t i = 0;
  for (; i + 16 + kScanBytes - 1 <= n; i += 16) {
    for (uint32_t bits = StartCandidates(c, u + i); bits != 0; bits &= bits - 1) {
      if (VisitPosition(c, u, n, i + static_cast<size_t>(__builtin_ctz(bits)), st)) return;
    }
  }
  if (i >= n) return;
  unsigned char tail[48] = {};  // 1 to 17 positions left, and room to read past them
  const size_t left = n - i;
  std::memcpy(tail, u + i, left);
  for (size_t at = 0; at < left; at += 16) {
    uint32_t bits = StartCandidates(c, tail + at);
    if (left - at < 16) bits &= (1u << (left - at)) - 1;
    for (; bits != 0; bits &= bits - 1) {
      if (VisitPosition(c, u, n, i + at + static_cast<size_t>(__builtin_ctz(bits)), st)) return;
    }
  }
}

bool VectorScanAvailable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}
bool g_vector_scan = VectorScanAvailable();
#else
bool VectorScanAvailable() { return false; }
bool g_vector_scan = false;
#endif

// Bit set of the plain keywords that occur in `text`, and in `candidates`
// what ExprCandidates gives, in one pass. Stops early once the first keyword
// of the list has been seen (nothing can come before it); the candidates are
// then incomplete, but a plain hit needs none.
uint64_t ScanText(const CompiledList& c, std::string_view text, uint32_t* candidates) {
  ScanState st{0, c.lit_none};
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if defined(__x86_64__)
  if (g_vector_scan) {
    ScanWide(c, u, n, &st);
    *candidates = st.cand;
    return st.found;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    if (VisitPosition(c, u, n, i, &st)) break;
  }
  *candidates = st.cand;
  return st.found;
}

// Above this many candidates the combined alternation clears a short clean
// text in one scan; up to it, asking the candidates one by one is cheaper.
constexpr int kCombinedMinCandidates = 3;

// The combined alternation clears a short clean text in one scan. On long
// texts the separate expressions are faster: each finds its required literal
// with a fast scan, which an alternation of them cannot.
constexpr size_t kCombinedMaxText = 96;

bool UseCombined(const CompiledList& c, size_t length) {
  return c.combined != nullptr && length <= kCombinedMaxText;
}

void CopyHit(KeywordHit* hit, const char* text, size_t size) {
  if (hit == nullptr) return;
  const size_t n = strnlen(text, size);
  std::memcpy(hit->text, text, n);
  hit->text[n] = '\0';
}

}  // namespace

int FindKeyword(const KeywordList& list, RegexCache* cache, std::string_view text, KeywordHit* hit) {
  uint32_t plain_count = 0, expr_count = 0;
  if (cache == nullptr || !CheckCounts(list, &plain_count, &expr_count)) return kKeywordFailed;
  if (plain_count == 0 && expr_count == 0) return kKeywordNone;
  const CompiledList* c = Acquire(list, cache, plain_count, expr_count);
  if (c == nullptr) return kKeywordFailed;

  int result = kKeywordNone;
  uint32_t candidates = 0;
  const uint64_t plain = ScanText(*c, text, &candidates);
  if (plain != 0) {
    const int k = __builtin_ctzll(plain);
    CopyHit(hit, c->plain_text[k], kKeywordPlainSize);
    result = kKeywordFound;
  } else if (c->expr_count != 0) {
    int pre = 0;
    if (candidates != 0) {
      pre = UseCombined(*c, text.size()) && __builtin_popcount(candidates) >= kCombinedMinCandidates
                ? MatchAt(c->combined, text, 0, nullptr, nullptr)
                : 1;
    }
    if (pre != 0) {  // a hit somewhere, or the pre-check itself gave up: ask each in order
      for (uint32_t k = 0; k < c->expr_count && result == kKeywordNone; ++k) {
        if (c->expr[k] == nullptr || (candidates & (uint32_t{1} << k)) == 0) continue;
        const int rc = MatchAt(c->expr[k], text, 0, nullptr, nullptr);
        if (rc < 0) {
          ReportError(41005, kReportDebug, nullptr, c->expr_text[k]);
          result = kKeywordFailed;
        } else if (rc == 1) {
          CopyHit(hit, c->expr_text[k], kKeywordExprSize);
          result = kKeywordFound;
        }
      }
    }
  }
  Release();
  return result;
}

int EraseKeywords(const KeywordList& list, RegexCache* cache, char* text, size_t length, char sep) {
  uint32_t plain_count = 0, expr_count = 0;
  if (cache == nullptr || text == nullptr || !CheckCounts(list, &plain_count, &expr_count)) {
    return kKeywordFailed;
  }
  if (plain_count == 0 && expr_count == 0) return kKeywordNone;
  const CompiledList* c = Acquire(list, cache, plain_count, expr_count);
  if (c == nullptr) return kKeywordFailed;

  bool changed = false;
  for (uint32_t k = 0; k < c->plain_count; ++k) {
    const size_t len = c->plain_len[k];
    if (len == 0 || len > length) continue;
    for (size_t i = 0; i + len <= length;) {
      if (EqualsLower(text + i, c->plain_lower[k], len)) {
        std::memset(text + i, sep, len);
        changed = true;
        i += len;
      } else {
        ++i;
      }
    }
  }

  int result = kKeywordNone;
  std::string_view view(text, length);
  // Erasing only writes `sep`; when no literal can hold it (literals are
  // printable), a literal absent now stays absent while the expressions
  // erase their matches.
  const bool sep_printable = sep >= 0x20 && sep <= 0x7e;
  const uint32_t all = c->expr_count >= 32 ? ~uint32_t{0} : (uint32_t{1} << c->expr_count) - 1;
  const uint32_t candidates = c->expr_count == 0 ? 0 : sep_printable ? all : ExprCandidates(*c, view);
  const bool any = candidates != 0 && (!UseCombined(*c, length) ||
                                       MatchAt(c->combined, view, 0, nullptr, nullptr) != 0);
  for (uint32_t k = 0; any && k < c->expr_count && result != kKeywordFailed; ++k) {
    if (c->expr[k] == nullptr || (candidates & (uint32_t{1} << k)) == 0) continue;
    size_t at = 0;
    while (at <= length) {
      size_t s = 0, e = 0;
      const int rc = MatchAt(c->expr[k], view, at, &s, &e);
      if (rc < 0) {
        ReportError(41006, kReportDebug, nullptr, c->expr_text[k]);
        result = kKeywordFailed;
        break;
      }
      if (rc == 0) break;
      if (e > s) {
        std::memset(text + s, sep, e - s);
        changed = true;
        at = e;
      } else {
        at = s + 1;  // an empty match moves on by one
      }
    }
  }
  Release();
  if (result == kKeywordFailed) return kKeywordFailed;
  return changed ? kKeywordFound : kKeywordNone;
}

void ReleaseRegexCache(RegexCache* cache) {
  if (cache == nullptr) return;
  pthread_rwlock_wrlock(CacheLock());
  FreeCompiled(static_cast<CompiledList*>(cache->compiled[0]));
  std::memset(cache, 0, sizeof *cache);
  pthread_rwlock_unlock(CacheLock());
}

// ---- encoded-character classes ------------------------------------------------

namespace {

// Decodes the escape at text[i] == '%'. Returns the escape's length and the
// byte in `*code`; 0 when "%u" is not followed by "00" (passed over); -1 when
// the escape is malformed.
int DecodeEscape(std::string_view text, size_t i, int* code) {
  size_t d = i + 1;
  if (d < text.size() && text[d] == 'u') {
    if (text.substr(d + 1, 2) != "00") return 0;
    d += 3;
  }
  if (d + 1 >= text.size()) return -1;
  const int hi = HexDigitValue(text[d]);
  const int lo = HexDigitValue(text[d + 1]);
  if (hi < 0 || lo < 0) return -1;
  *code = hi * 16 + lo;
  return static_cast<int>(d + 2 - i);
}

bool IsAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t ClassOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return kPlcUpper;
  if (c >= 'a' && c <= 'z') return kPlcLower;
  if (c >= '0' && c <= '9') return kPlcDigit;
  if (c == '=') return kPlcEquals;
  if (c == '&') return kPlcAmpersand;
  if (c == '_') return kPlcUnderscore;
  if (c == '.') return kPlcDot;
  if (c >= 0x80) return kPlcHighBytes;
  return 0;
}

}  // namespace

size_t FindCharClassViolation(std::string_view text, int32_t para_flag, uint32_t plc_mask, char sep) {
  constexpr size_t npos = std::string_view::npos;
  if (para_flag == kParaWhiteMode) {
    for (size_t i = 0; i < text.size();) {
      const char ch = text[i];
      if (ch == sep) {
        ++i;
        continue;
      }
      if (ch == '%') {
        int code = 0;
        const int n = DecodeEscape(text, i, &code);
        if (n > 0 && code >= 0x80 && (plc_mask & kPlcHighBytes) != 0) {
          i += static_cast<size_t>(n);
          continue;
        }
        return i;
      }
      if ((ClassOf(static_cast<unsigned char>(ch)) & plc_mask) == 0) return i;
      ++i;
    }
    return npos;
  }
  if (para_flag == kParaBlackMode) {
    if (plc_mask == 0) return npos;
    for (size_t i = 0; i < text.size(); ++i) {
      // Most queries hold no escape at all: memchr passes over them widely.
      const void* escape = std::memchr(text.data() + i, '%', text.size() - i);
      if (escape == nullptr) return npos;
      i = static_cast<size_t>(static_cast<const char*>(escape) - text.data());
      int code = 0;
      const int n = DecodeEscape(text, i, &code);
      if (n == 0) continue;  // "%u" without "00"
      if (n < 0) return i;
      if (plc_mask == kPlcEncodedAlnum ? IsAlnum(code) : code < 0x80) return i;
      i += static_cast<size_t>(n) - 1;
    }
    return npos;
  }
  return npos;
}

bool SetVectorKeywordScanForTest(bool on) {
  g_vector_scan = on && VectorScanAvailable();
  return g_vector_scan;
}

}  // namespace nb::filter
