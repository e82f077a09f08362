// The English texts the management clients show for the server's answers.
// ktfs-cli prints them; the GUI's language table takes its English column
// from here, so every client says the same. Header only: a client needs no
// more than this file to use it.
#pragma once

#include <cstdint>

namespace nb::netmod {

// Reasons of a refused login (the second int of the refusal, and what
// MgmtClient::Login gives back); docs/management-protocol.md, Login.
enum LoginReason : int32_t {
  kLoginReasonNetwork = -1,        // no answer: the client's own value
  kLoginReasonWrongPassword = 0,   // the answer did not match (or the server failed)
  kLoginReasonLocked = 2,          // too many failed logins from this address
  kLoginReasonAddressRefused = 3,  // LoginIP, or the factory password away from 127.0.0.1
  kLoginReasonNoAccount = 4,
  kLoginReasonWrongKind = 5,       // not an account of the kind chosen at login
  kLoginReasonDisabled = 6,
  kLoginReasonEncryptionFailure = 7,    // the server made no challenge or no digest of it
  kLoginReasonPasswordUnavailable = 9,  // the server cannot read the stored password
};

struct ClientText {
  int32_t code;
  const char* text;
};

inline constexpr ClientText kLoginReasonTexts[] = {
    {kLoginReasonNetwork, "Network Error"},
    {kLoginReasonWrongPassword, "Username or Password is wrong."},
    {kLoginReasonLocked, "The account is locked after too many failed logins from this address."},
    {kLoginReasonAddressRefused, "Client IP denyed login"},
    {kLoginReasonNoAccount, "The account does not exist."},
    {kLoginReasonWrongKind, "The account is not of the kind chosen at login."},
    {kLoginReasonDisabled, "The account is disabled."},
    {kLoginReasonEncryptionFailure, "Encryption failure"},
    {kLoginReasonPasswordUnavailable, "Server get password failure."},
};

// A refusal with reason 0 before the challenge: the server could not check
// the login at all (the reason is in its product log).
inline constexpr char kLoginCheckFailedText[] =
    "The server could not check the login; see its product log.";
// What precedes the time a locked login ends ("... Locked until <time>.").
inline constexpr char kLockedUntilText[] = "Locked until";

// The desktop client shows its texts by number from its language table:
// the id of a reason's text there (10020 + the server's reason code, 10010
// when no answer came, 10011 for a wrong answer to the challenge).
inline constexpr uint32_t kLoginNoAnswerTextId = 10010;
inline constexpr uint32_t kLoginWrongAnswerTextId = 10011;
inline constexpr uint32_t LoginRefusalTextId(int32_t reason) {
  return reason < 0 ? kLoginNoAnswerTextId : 10020u + static_cast<uint32_t>(reason);
}

// The factory password of the built-in administrator account. The clients
// warn when it is typed: while an account still has it, the server accepts
// its logins from 127.0.0.1 only.
inline constexpr char kFactoryAdminPassword[] = "tulip-70412";

inline constexpr const char* LoginReasonText(int32_t reason) {
  for (const ClientText& t : kLoginReasonTexts) {
    if (t.code == reason) return t.text;
  }
  return "The server refused the login.";
}

}  // namespace nb::netmod
