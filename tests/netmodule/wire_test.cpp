// The management protocol's byte layout, checked against fixtures written out
// by hand: the transport table and framing, the string length prefixes, wide
// strings, the slot kinds and the reply layout.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "netmodule/archive.h"
#include "netmodule/request_wire.h"
#include "netmodule/transport.h"

namespace nb::netmod {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Le32(uint32_t v) { return B({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}); }

// The table must follow the recurrence for every entry: each byte is the sum of the two bytes
// before it, mod 255, starting from the two seeds.
TEST(TransportTable, SeedsAndRecurrence) {
  const TransportTable& t = SharedTransportTable();
  EXPECT_EQ(t.byte[0], kTransportSeed0);
  EXPECT_EQ(t.byte[1], kTransportSeed1);
  // (0x4E + 0x62) mod 255 = 0xB0; (0x62 + 0xB0) mod 255 = 0x13.
  EXPECT_EQ(t.byte[2], 0xB0);
  EXPECT_EQ(t.byte[3], 0x13);
  for (size_t i = 2; i < kTransportTableSize; ++i) {
    ASSERT_EQ(t.byte[i], (t.byte[i - 2] + t.byte[i - 1]) % 255) << i;
  }
}

TEST(TransportTable, BodyByte1024WrapsToTableByte0) {
  // The body is all zeros, so after scrambling each byte shows the table byte it was combined
  // with. 2100 bytes reach past a second wrap at 2048.
  Bytes body(2100, 0);
  ScrambleBody(body);
  const TransportTable& t = SharedTransportTable();
  EXPECT_EQ(body[1023], t.byte[1023]);
  EXPECT_EQ(body[1024], t.byte[0]);
  EXPECT_EQ(body[1025], t.byte[1]);
  EXPECT_EQ(body[2048], t.byte[0]);
  // Scrambling the result again gives the zeros back, so one call both scrambles and unscrambles.
  ScrambleBody(body);
  EXPECT_EQ(body, Bytes(2100, 0));
}

TEST(Framing, LengthIsPlainAndBodyScrambled) {
  int sv[2];
  // A connected local stream pair lets the test read SendFrame's raw bytes on the other end
  // without a network.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  Bytes body(1500);
  // i * 7 wraps mod 256, which gives the body varied byte values.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(SendFrame(a.get(), body), 1);
  Bytes wire(4 + body.size());
  size_t got = 0;
  // A stream read may return fewer bytes than asked for, so this loop reads until the 4-byte
  // length and the whole body are in. A zero or negative return fails the test instead of looping.
  while (got < wire.size()) {
    ssize_t n = ::read(b.get(), wire.data() + got, wire.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // The length goes out plain and little-endian. Only the body after it is XORed with the table,
  // and byte 1024 uses table byte 0 again.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), Le32(1500));
  const TransportTable& t = SharedTransportTable();
  EXPECT_EQ(wire[4 + 0], body[0] ^ t.byte[0]);
  EXPECT_EQ(wire[4 + 1024], body[1024] ^ t.byte[0]);
  // And back through the receiver.
  ASSERT_EQ(SendFrame(a.get(), body), 1);
  Bytes back;
  ASSERT_EQ(ReceiveFrame(b.get(), ReceiveLimits{}, &back), kReceiveOk);
  EXPECT_EQ(back, body);
}

TEST(Framing, BadLengthsAndTruncatedBodiesFail) {
  struct Case {
    const char* name;
    Bytes wire;
    bool close_after;
    int expected;
  };
  // 0xFFFFFFFF is -1 when read as a signed length. 65 * 1024 is 1024 bytes over the 64 KiB
  // max_body set below. The two "cut short" cases close the sender so that the receiver sees end
  // of stream mid-frame.
  const Case cases[] = {
      {"negative length", Le32(0xFFFFFFFFu), false, kReceiveBadLength},
      {"over the bound", Le32(65 * 1024), false, kReceiveBadLength},
      {"huge", Le32(0x7FFFFFFF), false, kReceiveBadLength},
      {"body cut short", Cat(Le32(100), Bytes(10, 1)), true, kReceiveFailed},
      {"length cut short", B({5, 0}), true, kReceiveFailed},
      {"closed before a message", Bytes{}, true, kReceiveClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    if (!c.wire.empty()) {
      ASSERT_EQ(::write(a.get(), c.wire.data(), c.wire.size()), ssize_t(c.wire.size()));
    }
    // Without the close, a short case would wait out the piece timeout instead of seeing end of
    // stream. The bad-length cases fail from the header alone.
    if (c.close_after) a.reset();
    ReceiveLimits limits;
    limits.max_body = 64 * 1024;
    limits.piece_timeout_ms = 2000;
    Bytes body;
    std::string why;
    EXPECT_EQ(ReceiveFrame(b.get(), limits, &body, &why), c.expected) << why;
    // Every failure leaves the output body empty, never partly filled.
    EXPECT_TRUE(body.empty());
  }
}

TEST(Framing, StalledBodyTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // The header claims 10 body bytes but only 3 follow, and the sender stays open. The receiver
  // waits for the remaining 7 until the 200 ms piece timeout.
  Bytes wire = Cat(Le32(10), Bytes(3, 0));
  ASSERT_EQ(::write(a.get(), wire.data(), wire.size()), ssize_t(wire.size()));
  ReceiveLimits limits;
  limits.piece_timeout_ms = 200;
  Bytes body;
  std::string why;
  EXPECT_EQ(ReceiveFrame(b.get(), limits, &body, &why), kReceiveFailed);
  // The reason text records the last receive as -1, with 3 of the 10 body bytes received.
  EXPECT_EQ(why, "SOCKET_ERROR, receiveSize:-1, totalReceSize:3, bufSize:10");
}

// A deadline bounds the whole exchange: a peer that trickles just inside each
// pause, or says nothing, or takes nothing, runs out of time there.
TEST(Framing, DeadlineBoundsTheWholeExchange) {
  using Clock = std::chrono::steady_clock;
  const auto kDeadline = std::chrono::milliseconds(400);
  // The 1500 ms bound sits well under the 2000 ms piece timeout. Finishing inside it shows that
  // the 400 ms deadline ended the wait, not a per-piece timeout.
  const auto kBound = std::chrono::milliseconds(1500);
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickling peer" : "silent peer");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // For the silent peer the writer returns at once and nothing is ever sent.
      if (!trickle) return;
      const Bytes length = Le32(100);
      // Only half the length goes out first. Each later byte arrives 50 ms apart, far inside the
      // piece timeout, so no single pause ever times out.
      if (::write(a.get(), length.data(), 2) != 2) return;
      for (size_t i = 2; !stop; ++i) {
        // Bytes 2 and 3 complete the 100-byte length. After that, zeros feed the body, one byte
        // per pause.
        const uint8_t byte = i < 4 ? length[i] : 0;
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, so the thread just returns.
        if (::send(a.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    ReceiveLimits limits;
    limits.idle_timeout_ms = -1;
    limits.piece_timeout_ms = 2000;
    const auto t0 = Clock::now();
    // The deadline is an absolute steady_clock time point fixed before the call, not a duration.
    limits.deadline = t0 + kDeadline;
    Bytes body;
    std::string why;
    EXPECT_EQ(ReceiveFrame(b.get(), limits, &body, &why), kReceiveDeadline) << why;
    const auto took = Clock::now() - t0;
    // stop is raised only after ReceiveFrame has returned, so the trickle continues through the
    // whole wait. Joining before the descriptors close keeps the writer off a closed fd.
    stop = true;
    writer.join();
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(body.empty());
  }
  // A peer that reads nothing: the send gives up at the deadline, not after
  // three tries of its 30 s wait.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // 8 MiB is far more than an unread local socket takes in, so SendFrame has to block.
  const Bytes big(8 * 1024 * 1024, 1);
  const auto t0 = Clock::now();
  std::string why;
  // 30000 is the send's own wait in ms and the last argument is the absolute deadline. 0 means the
  // frame was not sent.
  EXPECT_EQ(SendFrame(a.get(), big, 30000, &why, t0 + kDeadline), 0);
  EXPECT_LT(Clock::now() - t0, kBound);
  EXPECT_EQ(why, "Send Error");
}

TEST(ArchiveString, LengthPrefixForms) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  // Lengths up to 254 take one byte. From 255, 0xFF is followed by a 16-bit little-endian length
  // (65533 is FD FF). From 65534, that 16-bit field is FF FF and a 32-bit little-endian length
  // follows: 70000 = 0x00011170 gives 70 11 01 00.
  const Case cases[] = {
      {0, B({0x00})},
      {254, B({0xFE})},
      {255, B({0xFF, 0xFF, 0x00})},
      {65533, B({0xFF, 0xFD, 0xFF})},
      {65534, B({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
      {70000, B({0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string text(c.len, 'x');
    ArchiveWriter w;
    w.String(text);
    // The total size shows that nothing, not even a terminator, follows the text.
    ASSERT_EQ(w.bytes().size(), c.prefix.size() + c.len);
    EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + long(c.prefix.size())), c.prefix);
    ArchiveReader r(w.bytes());
    std::string back;
    ASSERT_TRUE(r.String(&back));
    EXPECT_EQ(back, text);
    // The reader consumes exactly the prefix and the text, leaving nothing over.
    EXPECT_EQ(r.remaining(), 0u);

    // The same length as a wide string: marker, then the same prefix.
    ArchiveWriter ww;
    ww.WideString(std::u16string(c.len, u'x'));
    // The wide form puts a three-byte marker before the same prefix. The length counts UTF-16
    // units of two bytes each, hence 2 * len bytes of text.
    Bytes wide_prefix = Cat(B({0xFF, 0xFE, 0xFF}), c.prefix);
    ASSERT_EQ(ww.bytes().size(), wide_prefix.size() + 2 * c.len);
    EXPECT_EQ(Bytes(ww.bytes().begin(), ww.bytes().begin() + long(wide_prefix.size())), wide_prefix);
    ArchiveReader wr(ww.bytes());
    // Reading the wide form through String yields the narrow text, so the reader accepts either
    // form under one call.
    ASSERT_TRUE(wr.String(&back));
    EXPECT_EQ(back, text);
  }
}

TEST(ArchiveString, WideTextBecomesUtf8) {
  // "中a" and a surrogate pair (U+1F600) as a client writes them.
  Bytes wire = B({0xFF, 0xFE, 0xFF, 0x04, 0x2D, 0x4E, 0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE});
  ArchiveReader r(wire);
  std::string s;
  // The four UTF-16 units become a three-byte, a one-byte and a four-byte UTF-8 sequence. The
  // surrogate pair is joined into one code point.
  ASSERT_TRUE(r.String(&s));
  EXPECT_EQ(s, "\xE4\xB8\xAD" "a" "\xF0\x9F\x98\x80");
  // A writer built with true writes strings in the wide form, turning the UTF-8 back into the same
  // UTF-16 bytes the client sent.
  ArchiveWriter w(true);
  w.String(s);
  EXPECT_EQ(w.bytes(), wire);
}

TEST(ArchiveString, MalformedPrefixesFail) {
  const Bytes cases[] = {
      B({0x05, 'a', 'b'}),                     // shorter than its length
      B({0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF}),  // a second wide marker
      B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),  // 2 GiB claimed
      B({0xFF, 0x10}),                         // cut inside the prefix
  };
  for (const auto& c : cases) {
    ArchiveReader r(c);
    std::string s;
    EXPECT_FALSE(r.String(&s));
    int32_t v = 0;
    // After a failed String read, the next read fails too, so a caller can check once at the end
    // of a record.
    EXPECT_FALSE(r.Int(&v)) << "a failed reader stays failed";
  }
}

TEST(RequestWire, ListKindJoinsWithCrLf) {
  ArchiveWriter w;
  // In memory, a list is NUL-ended entries closed by one empty entry.
  const char list[] = "a\0b\0";  // plus the implicit terminator: the empty entry
  WriteBlockWire(w, kSlotKindList, list);
  // On the wire the entries are joined by CR LF with no trailing separator: "a\r\nb" is 4 bytes
  // under a one-byte prefix.
  EXPECT_EQ(w.bytes(), B({0x04, 'a', '\r', '\n', 'b'}));
  ArchiveReader r(w.bytes());
  void* block = nullptr;
  ASSERT_TRUE(ReadBlockWire(r, kSlotKindList, &block));
  // Reading back restores the NUL separators and the closing empty entry. The block is allocated
  // for the caller, who frees it with free.
  EXPECT_EQ(std::memcmp(block, "a\0b\0\0", 5), 0);
  std::free(block);
}

TEST(RequestWire, RequestRecordLayout) {
  ServiceRequest req(3203);
  req.SetText(kWordAccount, "admin");
  req.SetWord(kWordDirection, 1);
  req.SetText(kWordScope, "Global");
  req.SetWord(13, 2);
  req.SetKind(17, kSlotKindText);
  req.SetBlockText(17, "in");
  req.SetKind(18, kSlotKindList);  // output slot
  req.SetKind(19, 6);              // raw output of 6 bytes
  ArchiveWriter w;
  WriteRequestWire(w, req);
  Bytes expected;
  // Each of the 20 words goes out as a little-endian value. A word holding text, or a slot holding
  // a block, goes out as 1 to mark it present.
  for (int i = 0; i < 20; ++i) {
    uint32_t v = 0;
    if (i == 0) v = 3203;
    if (i == 1 || i == 3 || i == 17) v = 1;
    if (i == 2) v = 1;
    if (i == 13) v = 2;
    expected = Cat(expected, Le32(v));
  }
  // Next come the kinds of slots 17 to 19 as signed words: -1 and -2 for the text and list slots
  // here, and 6 for the raw slot's byte size.
  expected = Cat(expected, Cat(Le32(0xFFFFFFFF), Cat(Le32(0xFFFFFFFE), Le32(6))));
  // The payloads follow in index order, slot 17's block before the texts of words 1 and 3, each
  // with its one-byte length prefix.
  expected = Cat(expected, B({0x02, 'i', 'n'}));                         // slot 17
  expected = Cat(expected, B({0x05, 'a', 'd', 'm', 'i', 'n'}));          // word 1
  expected = Cat(expected, B({0x06, 'G', 'l', 'o', 'b', 'a', 'l'}));     // word 3
  EXPECT_EQ(w.bytes(), expected);

  ServiceRequest got;
  ArchiveReader r(w.bytes());
  ASSERT_TRUE(ReadRequestWire(r, &got));
  EXPECT_EQ(got.Code(), 3203u);
  EXPECT_STREQ(got.Text(kWordAccount), "admin");
  EXPECT_STREQ(got.Text(kWordScope), "Global");
  EXPECT_STREQ(got.BlockText(17), "in");
  EXPECT_EQ(got.Kind(17), 0) << "an input slot is not sent back";
  EXPECT_EQ(got.Kind(18), kSlotKindList);
  EXPECT_EQ(got.Kind(19), 6);
  // A word that was never set reads back as null, not as an empty string.
  EXPECT_EQ(got.Text(kWordItem), nullptr);
}

TEST(RequestWire, ReplyLayout) {
  ServiceRequest req(2012);
  req.SetKind(17, kSlotKindTable);
  req.SetKind(18, kSlotKindText);
  req.SetWord(13, 7);
  // A result of 0 or -1 gives a reply of the result word alone, even with slots and words set.
  for (int result : {0, -1}) {
    ArchiveWriter w;
    WriteReplyWire(w, result, req);
    EXPECT_EQ(w.bytes(), Le32(uint32_t(result))) << "a result below 1 is followed by nothing";
  }
  // A table of one entry in slot 17; slot 18 left empty.
  auto* table = static_cast<uint8_t*>(std::calloc(1, kTableHeaderBytes + kTableEntryBytes));
  // The first header byte sets the table's entry count to one, matching a block sized for one
  // entry.
  table[0] = 1;
  // Offset 12 is the first byte of the entry, just past the 12-byte header.
  std::memcpy(table + 12, "Default Web Site", 16);
  req.SetBlock(17, table);
  ArchiveWriter w;
  WriteReplyWire(w, 1, req);
  Bytes head = Cat(Le32(1), Cat(Le32(7), Cat(Le32(0), Cat(Le32(0), Le32(0)))));
  // 1440 is the block's size: 12 header bytes plus one 1428-byte entry.
  head = Cat(head, Cat(Le32(1), Le32(1440)));
  ASSERT_EQ(w.bytes().size(), head.size() + 1440 + 4);
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + long(head.size())), head);
  EXPECT_EQ(Bytes(w.bytes().end() - 4, w.bytes().end()), Le32(0)) << "slot 18 sent as empty";

  // The client reads it into its copy of the request.
  ServiceRequest mine(2012);
  // The client sets the same kinds in its own copy, since the reader uses them to know how to read
  // each slot.
  mine.SetKind(17, kSlotKindTable);
  mine.SetKind(18, kSlotKindText);
  ArchiveReader r(w.bytes());
  int result = 0;
  ASSERT_TRUE(ReadReplyWire(r, &mine, &result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(mine.Word(13), 7u);
  ASSERT_NE(mine.Block(17), nullptr);
  EXPECT_EQ(std::memcmp(mine.Block(17), table, 1440), 0);
  // The slot sent as empty reads back as null.
  EXPECT_EQ(mine.Block(18), nullptr);
}

TEST(RequestWire, MalformedRequestsAreRefused) {
  // This builds the 20 words, with only word 17 optionally marked present, followed by the kinds
  // of slots 17, 18 and 19.
  auto record = [](int32_t kind17, bool present17) {
    ArchiveWriter w;
    for (int i = 0; i < 20; ++i) w.UInt(i == 17 && present17 ? 1 : 0);
    w.Int(kind17);
    w.Int(0);
    w.Int(0);
    return w;
  };
  struct Case {
    const char* name;
    ArchiveWriter wire;
  };
  ArchiveWriter bad_table = record(kSlotKindTable, true);
  // A table block must be 12 + 1428 n bytes. 100 matches no n.
  bad_table.UInt(100);  // not 12 + 1428 n
  ArchiveWriter count_mismatch = record(kSlotKindTable, true);
  count_mismatch.UInt(12 + 1428);
  count_mismatch.UInt(2);
  // The count word plus 1436 bytes fill the 1440 declared, so the size is valid for one entry and
  // only the count of 2 disagrees.
  count_mismatch.Raw(std::string(1436, '\0').data(), 1436);
  // Kind 1000 asks for a 1000-byte raw block, but only 3 bytes follow.
  ArchiveWriter raw_short = record(1000, true);
  raw_short.Raw("abc", 3);
  ArchiveWriter truncated;
  // Only the code word is written. The other 19 words and the kinds are missing.
  truncated.UInt(3203);
  Case cases[] = {{"kind below -3", record(-4, false)},
                  {"table size", std::move(bad_table)},
                  {"table count", std::move(count_mismatch)},
                  {"raw block short", std::move(raw_short)},
                  {"record cut", std::move(truncated)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest req;
    ArchiveReader r(c.wire.bytes());
    EXPECT_FALSE(ReadRequestWire(r, &req));
  }
}

TEST(Digest, Md5LowercaseHex) {
  // These are the well-known digests of "" and "abc", compared in lowercase hex.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace nb::netmod
