// The message transport of the management protocol, shared by the network
// module and every management client: the scrambling table and the framing of
// one message on a connected TCP socket.
//
// Frame: 4-byte little-endian signed body length (never scrambled), then the
// body XORed byte by byte with the transport table (body byte j with table
// byte j mod 1024). The table starts with two seed bytes that both ends share;
// every further byte i is (byte i-2 + byte i-1) mod 255.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb::netmod {

// The two seed bytes of this system's transport table ('N' and 'b').
inline constexpr uint8_t kTransportSeed0 = 0x4E;
inline constexpr uint8_t kTransportSeed1 = 0x62;
inline constexpr size_t kTransportTableSize = 1024;

struct TransportTable {
  uint8_t byte[kTransportTableSize];
};

// Fills `table` from two seed bytes.
void BuildTransportTable(uint8_t seed0, uint8_t seed1, TransportTable* table);
// The table built from this system's seeds; built on first use, then read-only.
const TransportTable& SharedTransportTable();
// XORs `body` in place with the shared table, starting at table byte 0.
// Applying it twice restores the body.
void ScrambleBody(std::span<uint8_t> body);

// A point on the monotonic clock by which a whole exchange must be over.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Bounds on one received message. Body lengths above `max_body` or below 0
// fail without allocating.
struct ReceiveLimits {
  int32_t max_body = 64 * 1024 * 1024;
  // How long to wait for the first byte of a message; -1 = without limit.
  int idle_timeout_ms = -1;
  // Once a message has begun, the longest pause between two pieces of it.
  int piece_timeout_ms = 30000;
  // Caps every wait above: a peer that trickles a byte just inside each
  // pause still runs out of time here.
  Deadline deadline = kNoDeadline;
};

// Outcome of one receive (1 = a whole message is in `body`).
enum ReceiveStatus : int {
  kReceiveFailed = 0,     // socket error or time-out inside the message
  kReceiveOk = 1,
  kReceiveClosed = 2,     // the peer closed (or timed out) before a message began
  kReceiveBadLength = 3,  // negative or over-long length field
  kReceiveDeadline = 4,   // the limits' deadline passed (before or inside a message)
};

// Receives one frame from `fd` and unscrambles it into `body`. On a failure
// `why` (when not null) gets a one-line description.
int ReceiveFrame(int fd, const ReceiveLimits& limits, std::vector<uint8_t>* body,
                 std::string* why = nullptr);

// Scrambles a copy of `body` and sends the length and the body in pieces of at
// most 1024 bytes; each piece is tried up to 3 times (a try waits at most
// `timeout_ms` for the socket to take data). Returns 1 when everything was
// sent, else 0 ("Send Error" in `why`). No wait goes past `deadline`.
int SendFrame(int fd, std::span<const uint8_t> body, int timeout_ms = 30000,
              std::string* why = nullptr, Deadline deadline = kNoDeadline);

// MD5 of `text` as 32 lowercase hexadecimal digits ("" when the digest fails).
std::string Md5Hex(std::string_view text);

}  // namespace nb::netmod
