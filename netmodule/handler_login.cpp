// Handler 0: the login check and the challenge exchange. The account checks
// belong to the service (requests 2002, 2008, 2006); this side only carries
// the exchange and compares the answer.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "netmodule/server.h"

namespace nb::netmod {

namespace {

// Random bytes in every challenge: the time alone repeats within the
// printed precision (86 ms), and an answer captured on one connection would
// then log in on another.
constexpr int kChallengeRandomBytes = 16;

// The challenge: the current time as a day count since 1899-12-30 (the date
// form the clients show), printed with "%lf", then '-' and 32 random
// hexadecimal digits. Clients hash the whole text without reading it.
// 1, or 0 when no random bytes could be had (reported).
int Challenge(const Connection& conn, std::string* challenge) {
  unsigned char random[kChallengeRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    ModuleReport(conn.ctx, 30103, "no random bytes for a login challenge");
    return 0;
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  double days = 25569.0 + (static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6) / 86400.0;
  char text[64 + 2 * kChallengeRandomBytes];
  int n = std::snprintf(text, 64, "%lf-", days);
  if (n < 0 || n >= 64) {
    ModuleReport(conn.ctx, 30104, "login challenge time does not fit");
    return 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    text[n++] = kHex[b >> 4];
    text[n++] = kHex[b & 15];
  }
  challenge->assign(text, static_cast<size_t>(n));
  OPENSSL_cleanse(random, sizeof random);
  return 1;
}

// The answer compared in time that does not depend on where it differs.
bool SameAnswer(const std::string& answer, const std::string& expected) {
  return answer.size() == expected.size() &&
         CRYPTO_memcmp(answer.data(), expected.data(), expected.size()) == 0;
}

// The refusal: int 0, int reason; a locked login (2) adds the seconds its
// lock has left, which the login check gives in word 13, so the client can
// say until when. Clients that read only the two ints are not affected.
// The service counts every login exchange by how it ended.
void Outcome(const Connection& conn, int outcome) {
  if (conn.ctx->login_outcome != nullptr) conn.ctx->login_outcome(outcome);
}

int Refuse(Connection& conn, int32_t reason, const ServiceRequest* check = nullptr) {
  // A refusal without a reason is the check's own failure, not a password.
  Outcome(conn, reason > 0 ? reason : -3);
  ArchiveWriter out;
  out.Int(0);
  out.Int(reason);
  if (reason == 2 && check != nullptr) {
    const uint32_t left_s = check->Word(kWordResult0);
    out.Int(left_s > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(left_s));
  }
  Reply(conn, out);
  return 0;
}

}  // namespace

int HandleLogin(Connection& conn, ArchiveReader& in) {
  std::string account;
  int32_t kind = 0;
  if (!in.String(&account) || !in.Int(&kind)) {
    ModuleReport(conn.ctx, 30100, ("malformed login from " + conn.peer_address).c_str());
    Outcome(conn, -2);
    ArchiveWriter out;
    out.Int(0);
    out.Int(0);
    Reply(conn, out);
    return 0;
  }
  conn.logged_in = false;

  ServiceRequest check(kCodeLoginCheck);
  check.SetText(kWordScope, account.c_str());
  check.SetText(kWordAddress, conn.peer_address.c_str());
  check.SetWord(kWordLoginKind, static_cast<uint32_t>(kind));
  int r = CallService(conn, check);
  if (r != 1) return Refuse(conn, r, &check);

  ServiceRequest psw(kCodePassword);
  psw.SetText(kWordScope, account.c_str());
  psw.SetKind(kWordSlot17, kSlotKindText);
  r = CallService(conn, psw);
  const char* stored = psw.BlockText(kWordSlot17);
  if (r < 1 || stored == nullptr || *stored == '\0') {
    ModuleReport(conn.ctx, 30101, ("no password digest for account " + account).c_str());
    return Refuse(conn, kLoginPasswordUnavailable);
  }

  std::string challenge;
  if (Challenge(conn, &challenge) != 1) return Refuse(conn, kLoginEncryptionFailure);
  ServiceRequest digest(kCodeDigest);
  digest.SetText(kWordScope, "Global");
  digest.SetText(kWordDigestText, (challenge + stored).c_str());
  digest.SetWord(kWordLoginKind, static_cast<uint32_t>(kind));
  digest.SetKind(kWordSlot17, kSlotKindText);
  int dr = CallService(conn, digest);
  // Without an expected answer nothing may match (an empty answer would).
  const char* expected_text = digest.BlockText(kWordSlot17);
  if (dr < 1 || expected_text == nullptr || *expected_text == '\0') {
    ModuleReport(conn.ctx, 30102, ("no challenge digest for account " + account).c_str());
    return Refuse(conn, kLoginEncryptionFailure);
  }
  const std::string expected = expected_text;

  ArchiveWriter out;
  out.Int(1);
  out.Int(dr);
  out.String(challenge);
  if (Reply(conn, out) != 1) return 0;

  std::vector<uint8_t> body;
  if (ReceiveOn(conn, &body) != 1) return 0;
  ArchiveReader answer_in(body);
  std::string answer;
  bool equal = answer_in.String(&answer) && SameAnswer(answer, expected);
  if (!equal) {
    // The client cannot record its own failure: the connection ends here. So
    // the failed login is recorded for it, and the lock-out counts it.
    ServiceRequest failed(kCodeLoginFailed);
    failed.SetText(kWordScope, account.c_str());
    failed.SetText(kWordAddress, conn.peer_address.c_str());
    CallService(conn, failed);
    Outcome(conn, 0);
    ReplyInt(conn, 0);
    return 0;
  }
  Outcome(conn, 1);
  if (ReplyInt(conn, 1) != 1) return 0;
  conn.logged_in = true;
  conn.account = account;
  conn.login_kind = kind;
  return 1;
}

}  // namespace nb::netmod
