/*
 * Implements the framing declared in transport.h. ReceiveFrame reads a 4-byte length, checks it
 * against the limits, reads the body and unscrambles it. SendFrame builds the length and the
 * scrambled body in one buffer and writes it in capped pieces. Both sides wait through poll, and
 * WaitBudget trims each wait to the caller's deadline so that no single wait outlasts it.
 * ReadExact reads both parts of a received frame and reports why it stopped short, which
 * ReceiveFrame maps to its status codes.
 */
#include "netmodule/transport.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace nb::netmod {

namespace {

// Caps each recv and each sent piece; the first sent piece may be 4 bytes longer so that it also
// carries the length field.
constexpr size_t kPieceBytes = 1024;
// Counted per piece and not reset by partial progress, so three stalled tries on one piece end the
// send.
constexpr int kPieceTries = 3;

// Waits for `events` on `fd`. 1 ready, 0 time-out, -1 error.
int WaitFd(int fd, short events, int timeout_ms) {
  // A ready result may also come from an error or a hang-up on the socket; the following recv or
  // send then reports it.
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    // An interrupted poll is restarted with the full timeout again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r == 0 ? 0 : 1;
  }
}

// What is left of a wait of `timeout_ms` (-1 = without limit) before
// `deadline`: the smaller of the two, rounded up so that a wait that times out
// on the deadline has really reached it; kDeadlinePassed once it has passed.
constexpr int kDeadlinePassed = -2;
// Example: a 30000 ms timeout with a deadline 12.3 s away gives 12300. A deadline 0.4 ms away
// rounds up to 1, not 0. With no deadline the timeout, even -1, is returned unchanged. Very
// distant deadlines are clamped to INT_MAX.
int WaitBudget(int timeout_ms, Deadline deadline) {
  if (deadline == kNoDeadline) return timeout_ms;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return kDeadlinePassed;
  if (timeout_ms >= 0 && left.count() >= timeout_ms) return timeout_ms;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Used after a timed-out wait to tell a deadline end from a quiet peer; the rounding up in
// WaitBudget makes a deadline-cut wait land at or past it.
bool Passed(Deadline deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

// How a ReadExact ended short of `len`.
enum ReadEnd : int {
  kReadDone = 0,
  kReadQuiet = 1,     // the peer closed, or a wait timed out
  kReadError = 2,     // socket error
  kReadDeadline = 3,  // the deadline passed
};

// Reads exactly `len` bytes. The first byte waits `first_timeout_ms`, the
// others `piece_timeout_ms`, and no wait goes past `deadline`. Returns the
// bytes read (len = success); `*end` says why a short count stopped.
size_t ReadExact(int fd, uint8_t* buf, size_t len, int first_timeout_ms, int piece_timeout_ms,
                 Deadline deadline, ReadEnd* end) {
  size_t got = 0;
  *end = kReadDone;
  while (got < len) {
    size_t want = len - got;
    if (want > kPieceBytes) want = kPieceBytes;
    // The first byte may wait longer, for example for an idle connection; once data has arrived,
    // every later gap is bounded by the piece timeout.
    const int budget = WaitBudget(got == 0 ? first_timeout_ms : piece_timeout_ms, deadline);
    if (budget == kDeadlinePassed) {
      *end = kReadDeadline;
      return got;
    }
    int w = WaitFd(fd, POLLIN, budget);
    if (w < 0) {
      *end = kReadError;
      return got;
    }
    if (w == 0) {
      *end = Passed(deadline) ? kReadDeadline : kReadQuiet;
      return got;
    }
    ssize_t n = ::recv(fd, buf + got, want, 0);
    // A spurious wake-up or an interruption goes back to poll with a freshly computed budget.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      *end = kReadError;
      return got;
    }
    // recv returning 0 means the peer shut the connection down in order.
    if (n == 0) {
      *end = kReadQuiet;
      return got;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

void SetWhy(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
}

}  // namespace

// Each byte is the sum of the two before it mod 255, so every byte past the seeds lies in 0..254.
// For example, seeds 200 and 100 give byte 2 = 300 mod 255 = 45.
void BuildTransportTable(uint8_t seed0, uint8_t seed1, TransportTable* table) {
  table->byte[0] = seed0;
  table->byte[1] = seed1;
  for (size_t i = 2; i < kTransportTableSize; ++i) {
    table->byte[i] = static_cast<uint8_t>((table->byte[i - 2] + table->byte[i - 1]) % 255);
  }
}

const TransportTable& SharedTransportTable() {
  // Built once on first call; static initialization is thread-safe, so concurrent first callers
  // share one table.
  static const TransportTable table = [] {
    TransportTable t{};
    BuildTransportTable(kTransportSeed0, kTransportSeed1, &t);
    return t;
  }();
  return table;
}

void ScrambleBody(std::span<uint8_t> body) {
  const TransportTable& t = SharedTransportTable();
  // The table index restarts at 0 for every body and wraps every 1024 bytes. XOR is its own
  // inverse, so the same call scrambles and unscrambles.
  for (size_t j = 0; j < body.size(); ++j) body[j] ^= t.byte[j % kTransportTableSize];
}

int ReceiveFrame(int fd, const ReceiveLimits& limits, std::vector<uint8_t>* body, std::string* why) {
  uint8_t len_bytes[4];
  ReadEnd end = kReadDone;
  size_t got = ReadExact(fd, len_bytes, 4, limits.idle_timeout_ms, limits.piece_timeout_ms,
                         limits.deadline, &end);
  if (end == kReadDeadline) {
    SetWhy(why, got == 0 ? "deadline passed before a message" : "deadline passed in the length field");
    return kReceiveDeadline;
  }
  // Nothing arrived before quiet means a clean close; 1 to 3 length bytes followed by quiet fall
  // through to the failure below.
  if (got == 0 && end == kReadQuiet) {
    SetWhy(why, "connection closed or idle");
    return kReceiveClosed;
  }
  if (got != 4) {
    SetWhy(why, "incomplete length field");
    return kReceiveFailed;
  }
  // The 4 bytes are assembled little-endian and read as signed. A top byte of 0x80 or more gives a
  // negative length, which is refused before any allocation.
  int32_t len = static_cast<int32_t>(static_cast<uint32_t>(len_bytes[0]) |
                                     (static_cast<uint32_t>(len_bytes[1]) << 8) |
                                     (static_cast<uint32_t>(len_bytes[2]) << 16) |
                                     (static_cast<uint32_t>(len_bytes[3]) << 24));
  if (len < 0 || len > limits.max_body) {
    if (why != nullptr) {
      char text[96];
      std::snprintf(text, sizeof(text), "message length %d outside 0..%d", len, limits.max_body);
      *why = text;
    }
    return kReceiveBadLength;
  }
  // Allocates only after the bounds check. A length of 0 skips the read loop and returns an empty
  // body as success.
  body->resize(static_cast<size_t>(len));
  got = ReadExact(fd, body->data(), body->size(), limits.piece_timeout_ms, limits.piece_timeout_ms,
                  limits.deadline, &end);
  if (end == kReadDeadline) {
    if (why != nullptr) {
      char text[96];
      std::snprintf(text, sizeof(text), "deadline passed inside a message (%d of %d bytes)",
                    static_cast<int>(got), len);
      *why = text;
    }
    // On every failure after the resize the body is cleared, so callers never see a partial
    // message.
    body->clear();
    return kReceiveDeadline;
  }
  if (got != body->size()) {
    if (why != nullptr) {
      char text[128];
      std::snprintf(text, sizeof(text), "SOCKET_ERROR, receiveSize:%d, totalReceSize:%d, bufSize:%d",
                    -1, static_cast<int>(got), len);
      *why = text;
    }
    body->clear();
    return kReceiveFailed;
  }
  // The body is unscrambled only once it is complete.
  ScrambleBody(*body);
  return kReceiveOk;
}

int SendFrame(int fd, std::span<const uint8_t> body, int timeout_ms, std::string* why, Deadline deadline) {
  // The receiver reads the length as signed, so a longer body could not be framed.
  if (body.size() > 0x7FFFFFFF) {
    SetWhy(why, "Send Error");
    return 0;
  }
  std::vector<uint8_t> frame(4 + body.size());
  auto len = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  // Only the copy's body is scrambled: the length field stays plain and the caller's data is
  // untouched.
  ScrambleBody(std::span<uint8_t>(frame).subspan(4));
  // The length goes with the first piece; the kernel may merge pieces.
  size_t pos = 0;
  while (pos < frame.size()) {
    size_t piece = frame.size() - pos;
    // Example: a 2000-byte body makes a 2004-byte frame, sent as pieces of 1028 and 976 bytes.
    size_t cap = pos == 0 ? kPieceBytes + 4 : kPieceBytes;
    if (piece > cap) piece = cap;
    size_t sent = 0;
    int tries = 0;
    while (sent < piece) {
      const int budget = WaitBudget(timeout_ms, deadline);
      if (budget == kDeadlinePassed) {
        SetWhy(why, "Send Error");
        return 0;
      }
      int w = WaitFd(fd, POLLOUT, budget);
      ssize_t n = -1;
      if (w > 0) {
        // MSG_MORE hints that more pieces follow; MSG_NOSIGNAL turns a write to a closed peer into
        // an error instead of a SIGPIPE.
        int flags = MSG_NOSIGNAL | (pos + piece < frame.size() ? MSG_MORE : 0);
        n = ::send(fd, frame.data() + pos + sent, piece - sent, flags);
      }
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A time-out (w == 0) or EAGAIN uses up a try; a poll error or any other send error fails at
      // once.
      if (++tries >= kPieceTries || w < 0 || (n < 0 && errno != EAGAIN)) {
        SetWhy(why, "Send Error");
        return 0;
      }
    }
    pos += piece;
  }
  return 1;
}

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // An MD5 digest is 16 bytes, so success yields 32 characters, high nibble first.
  if (EVP_Digest(text.data(), text.size(), md, &md_len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace nb::netmod
