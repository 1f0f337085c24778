#include <future>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "fake_host.h"
#include "pluginhost/envelope.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"

namespace {

using fakehost::Bytes;
using fakehost::Fault;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// The content of a read that must succeed.
Bytes bytesOf(const base::Result<base::SharedBytes>& r) {
  if (!r.ok()) {
    ADD_FAILURE() << "read failed: " << r.error().text();
    return {};
  }
  return *r.value();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A broker of action "act-1" over real pipes, with the host played by the test thread and
// every read run on a thread of its own, as the viewer's load task does.
class BrokerTest : public ::testing::Test {
 protected:
  void make(std::vector<Bytes> entries, pluginhost::ContentHandle handle,
            std::int64_t keepBytes = protocol::kKeptContentBytes) {
    broker.reset();
    encoder.reset();
    scanner.reset();
    host.reset();
    host = std::make_unique<fakehost::Host>(std::move(entries));
    scanner = std::make_unique<pluginhost::LineReader>(host->PluginInput());
    encoder = std::make_unique<pluginhost::MessageWriter>(host->PluginOutput());
    const pluginhost::Message parent =
        pluginhost::Envelope("act-1", "request", "action_handler.lumascope", "action.execute",
                             R"({"request_id":"act-1"})");
    broker =
        std::make_unique<protocol::contentBroker>(*scanner, *encoder, parent, handle, keepBytes);
  }

  std::future<base::Result<base::SharedBytes>> readAsync(
      std::int64_t index, base::CancelContext ctx = base::CancelContext()) {
    return std::async(std::launch::async, [this, index, ctx] { return broker->read(ctx, index); });
  }

  // A read that the broker must refuse without sending a request.
  base::Error refusedRead(std::int64_t index, base::CancelContext ctx = base::CancelContext()) {
    base::Result<base::SharedBytes> r = broker->read(ctx, index);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(host->OutputPending()) << "a request was sent";
    return r.error();
  }

  std::unique_ptr<fakehost::Host> host;
  std::unique_ptr<pluginhost::LineReader> scanner;
  std::unique_ptr<pluginhost::MessageWriter> encoder;
  std::unique_ptr<protocol::contentBroker> broker;
};

const std::string kToken(testsupport::kToken);

TEST_F(BrokerTest, ContentReadAndReplyLinesFollowTheWireFormat) {
  const Bytes first = pattern(65536);
  make({concat(first, {1, 2, 3})}, testsupport::Handle(1));
  auto read = readAsync(0);

  fakehost::Read r1 = host->ExpectRead();
  EXPECT_EQ(r1.Line,
            R"({"protocol":"quarn-plugin","version":1,"id":"act-1-content-1","type":"request",)"
            R"("capability":"action_handler.lumascope","method":"content.read","payload":)"
            R"({"parent_request_id":"act-1","token":")" +
                kToken + R"(","max_bytes":65536,"entry_index":0}})");
  host->Reply(r1);  // the whole entry so far, not final: the host has more

  // The host's entry is longer than the first chunk; it ends with three more bytes.
  EXPECT_EQ(host->ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"act-1-content-2","type":"request",)"
            R"("capability":"action_handler.lumascope","method":"content.read","payload":)"
            R"({"parent_request_id":"act-1","token":")" +
                kToken + R"(","max_bytes":65536,"entry_index":0}})");
  host->Send(R"({"protocol":"quarn-plugin","version":1,"id":"act-1-content-2","type":"response",)"
             R"("capability":"action_handler.lumascope","method":"content.read","payload":)"
             R"({"token":")" +
             kToken + R"(","bytes":"AQID","eof":true,"entry_index":0}})");

  base::Result<base::SharedBytes> got = read.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got.value(), concat(first, {1, 2, 3}));
  EXPECT_FALSE(broker->fatalError());
}

TEST_F(BrokerTest, RequestNumbersRunOnAcrossEntriesFromOne) {
  pluginhost::ContentHandle h = testsupport::Handle(2);
  h.MaxChunkBytes = 10;
  make({pattern(25), pattern(5, 3)}, h);

  auto read0 = readAsync(0);
  for (const char* id : {"act-1-content-1", "act-1-content-2", "act-1-content-3"}) {
    EXPECT_EQ(host->AnswerRead().Envelope.ID, id);
  }
  EXPECT_EQ(bytesOf(read0.get()), pattern(25));

  auto read1 = readAsync(1);
  fakehost::Read r = host->AnswerRead();
  EXPECT_EQ(r.Envelope.ID, "act-1-content-4");
  EXPECT_EQ(r.Request.EntryIndex, 1);
  EXPECT_EQ(bytesOf(read1.get()), pattern(5, 3));
}

// Each budget the host grants: requests shrink to what is left of it, and once it is spent the
// read fails with "picture content limit reached" without sending a request.
TEST_F(BrokerTest, BudgetsShrinkTheLastRequestThenStopWithoutOne) {
  struct read {
    std::int64_t index;
    std::vector<std::int64_t> requested;  // max_bytes of each request, answered in turn
    bool complete;                        // the entry arrives whole; else the budget stops it
  };
  struct row {
    const char* name;
    void (*grant)(pluginhost::ContentHandle&);
    std::vector<std::size_t> entries;
    std::vector<read> reads;
  };
  const row rows[] = {
      {"entry bytes",
       [](pluginhost::ContentHandle& h) { h.MaxTotalBytes = 100000; },
       {200000},
       {{0, {65536, 34464}, false}}},
      {"session bytes span entries",
       [](pluginhost::ContentHandle& h) { h.MaxTotalBytes = h.MaxSessionTotalBytes = 100000; },
       {70000, 50000},
       // The first entry's last piece is smaller than its request: 4464 bytes were left.
       {{0, {65536, 34464}, true}, {1, {30000}, false}}},
      {"entry reads",
       [](pluginhost::ContentHandle& h) { h.MaxReadRequests = 1; },
       {65537},
       {{0, {65536}, false}}},
      {"session reads span entries",
       [](pluginhost::ContentHandle& h) {
         h.MaxChunkBytes = 10;
         h.MaxReadRequests = 2;
         h.MaxSessionReadRequests = 3;
       },
       {20, 20},
       {{0, {10, 10}, true}, {1, {10}, false}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pluginhost::ContentHandle h = testsupport::Handle(static_cast<std::int64_t>(r.entries.size()));
    r.grant(h);
    std::vector<Bytes> entries;
    for (std::size_t n : r.entries)
      entries.push_back(pattern(n));
    make(entries, h);
    for (const read& want : r.reads) {
      auto got = readAsync(want.index);
      for (std::int64_t maxBytes : want.requested)
        EXPECT_EQ(host->AnswerRead().Request.MaxBytes, maxBytes);
      if (want.complete) {
        EXPECT_EQ(bytesOf(got.get()), entries[static_cast<std::size_t>(want.index)]);
      } else {
        EXPECT_EQ(got.get().error(), protocol::kContentLimitReached);
        EXPECT_FALSE(host->OutputPending());
      }
    }
    EXPECT_FALSE(broker->fatalError());
  }
}

TEST_F(BrokerTest, EntryOfManyMiBArrivesWholeAndInOrder) {
  const Bytes big = pattern((std::size_t{17} << 20) + 3);
  make({big}, testsupport::Handle(1));
  auto read = readAsync(0);
  for (std::size_t i = 0; i < big.size() / 65536 + 1; ++i)
    host->AnswerRead();
  EXPECT_EQ(bytesOf(read.get()), big);
}

// The room of an entry that went is kept for the next entry that needs as much: the next
// content, shorter than the last, must hold its own bytes and nothing of the last's.
TEST_F(BrokerTest, ReusedRoomCarriesNothingOfTheEntryBefore) {
  const Bytes first = pattern((std::size_t{3} << 20) + 5, 1);
  make({first}, testsupport::Handle(1));
  auto read = readAsync(0);
  for (std::size_t i = 0; i < first.size() / 65536 + 1; ++i)
    host->AnswerRead();
  base::Result<base::SharedBytes> got = read.get();
  ASSERT_EQ(bytesOf(got), first);
  const std::uint8_t* room = got.value()->data();
  got = base::Error();
  broker->waitIdle();

  const Bytes second = pattern(70000, 9);
  make({second}, testsupport::Handle(1));
  read = readAsync(0);
  host->AnswerRead();
  host->AnswerRead();
  got = read.get();
  EXPECT_EQ(bytesOf(got), second);
  ASSERT_EQ(got.value()->data(), room) << "the room was not reused";
}

TEST_F(BrokerTest, OneReadGathersAtMost64MiBWhateverTheBudgets) {
  pluginhost::ContentHandle h = testsupport::Handle(1);
  h.MaxTotalBytes = std::int64_t{1} << 40;
  h.MaxReadRequests = 4096;
  make({pattern(67108864 + 65536)}, h);

  auto read = readAsync(0);
  for (int i = 0; i < 1024; ++i)
    host->AnswerRead();
  EXPECT_EQ(read.get().error(), protocol::kContentLimitReached);
  EXPECT_FALSE(host->OutputPending());
}

// A finished entry stays readable in its action: the host hands each piece out only once.
TEST_F(BrokerTest, EmptyEntryEndsWithItsFirstReplyAndIsReturnedAgainWithoutARequest) {
  make({Bytes{}, pattern(3)}, testsupport::Handle(2));

  auto read = readAsync(0);
  fakehost::Read r = host->AnswerRead();
  EXPECT_EQ(r.Request.EntryIndex, 0);
  base::Result<base::SharedBytes> got = read.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value()->empty());

  got = broker->read(base::CancelContext(), 0);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value()->empty());
  EXPECT_FALSE(host->OutputPending());
}

TEST_F(BrokerTest, ReturnedEntriesAreReturnedAgainWithoutARequest) {
  pluginhost::ContentHandle h = testsupport::Handle(5);
  h.MaxChunkBytes = 10;
  std::vector<Bytes> entries;
  for (std::uint8_t i = 0; i < 5; ++i)
    entries.push_back(pattern(25 + i, i));
  make(entries, h);

  int requests = 0;
  std::set<std::int64_t> seen;
  for (std::int64_t index : {0, 1, 2, 3, 4, 3, 2, 1, 0, 4}) {
    SCOPED_TRACE(index);
    auto read = readAsync(index);
    // A first read takes three pieces in order; a later one sends nothing.
    if (seen.insert(index).second) {
      for (int piece = 0; piece < 3; ++piece) {
        fakehost::Read r = host->AnswerRead();
        EXPECT_EQ(r.Request.EntryIndex, index);
        EXPECT_EQ(r.Envelope.ID, "act-1-content-" + std::to_string(++requests));
      }
    }
    EXPECT_EQ(bytesOf(read.get()), entries[static_cast<std::size_t>(index)]);
    EXPECT_FALSE(host->OutputPending());
  }
  EXPECT_EQ(requests, 15);
}

struct FatalCase {
  Fault fault;
  const char* error;
};

class BrokerFatalTest : public BrokerTest, public ::testing::WithParamInterface<FatalCase> {};

// A broken exchange ends the content reading of the whole action; only a cancelled read still
// gets its own error.
TEST_P(BrokerFatalTest, BrokenExchangeKillsTheBroker) {
  make({pattern(100000), pattern(10)}, testsupport::Handle(2));

  auto read = readAsync(0);
  host->AnswerRead(GetParam().fault);
  base::Result<base::SharedBytes> got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), GetParam().error);
  EXPECT_EQ(broker->fatalError().text(), GetParam().error);

  EXPECT_EQ(refusedRead(1).text(), GetParam().error);
  EXPECT_EQ(refusedRead(0).text(), GetParam().error);
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  cancel();
  EXPECT_EQ(refusedRead(1, ctx), base::kCancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BrokerFatalTest,
    ::testing::Values(FatalCase{Fault::WrongID, "invalid host content response"},
                      FatalCase{Fault::WrongCapability, "invalid host content response"},
                      FatalCase{Fault::WrongMethod, "invalid host content response"},
                      FatalCase{Fault::WrongType, "invalid host content response"},
                      FatalCase{Fault::WrongToken, "invalid host content result"},
                      FatalCase{Fault::MissingEntryIndex, "invalid host content result"},
                      FatalCase{Fault::WrongEntryIndex, "invalid host content result"},
                      FatalCase{Fault::EofAndLimit, "invalid host content result"},
                      FatalCase{Fault::ChunkTooLong, "host content exceeds requested chunk budget"},
                      FatalCase{Fault::EmptyNonFinal, "empty non-final host content result"},
                      FatalCase{Fault::EndOfInput, "EOF"},
                      FatalCase{Fault::LineTooLong, "input line too long"}));

// A quitting host writes its shutdown without answering what is outstanding, whoever waits for
// it: the load on screen, a read ahead, or a read the user has already left. Reading ends for
// the action without breaking it; what was received is still there.
TEST_F(BrokerTest, ShutdownInPlaceOfAReplyEndsReadingButNotTheAction) {
  struct Case {
    const char* name;
    bool background;
    bool cancelledWhileWaiting;
  };
  for (const Case& c : {Case{"foreground", false, false}, Case{"background", true, false},
                        Case{"cancelled while waiting", false, true}}) {
    SCOPED_TRACE(c.name);
    pluginhost::ContentHandle h = testsupport::Handle(3);
    h.MaxChunkBytes = 10;
    make({pattern(10, 0), pattern(25, 1), pattern(10, 2)}, h);
    auto read0 = readAsync(0);
    host->AnswerRead();
    EXPECT_EQ(bytesOf(read0.get()), pattern(10, 0));

    auto [root, stop] = base::CancelContext::NewRoot();
    auto [ahead, cancelAhead] = root.NewBackgroundChild();
    auto read1 = readAsync(1, c.background ? ahead : root);
    host->AnswerRead();  // a first piece of entry 1
    fakehost::Read r = host->ExpectRead();
    if (c.cancelledWhileWaiting) stop();
    host->Reply(r, Fault::Shutdown);
    EXPECT_EQ(read1.get().error(), protocol::kHostShuttingDown);
    EXPECT_FALSE(broker->fatalError());
    EXPECT_TRUE(broker->HostShutDown());

    // Nothing more is asked of the host, neither for the rest of entry 1 nor for entry 2.
    EXPECT_EQ(refusedRead(1), protocol::kHostShuttingDown);
    EXPECT_EQ(refusedRead(2), protocol::kHostShuttingDown);
    EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 0)), pattern(10, 0));
    EXPECT_FALSE(host->OutputPending());
    broker->waitIdle();
    EXPECT_TRUE(broker->HostShutDown());
    EXPECT_FALSE(broker->fatalError());
  }
}

// Only a line that the session loop itself would take as the shutdown is one; anything close
// to it in place of a reply is a broken exchange like any other line.
TEST_F(BrokerTest, LineThatIsNotQuiteAShutdownInPlaceOfAReplyIsFatal) {
  for (const char* line : {
           R"({"protocol":"quarn-plugin","version":2,"id":"bye","type":"shutdown"})",
           R"({"protocol":"quarn","version":1,"id":"bye","type":"shutdown"})",
           R"({"protocol":"quarn-plugin","version":1,"id":"","type":"shutdown"})",
           R"({"protocol":"quarn-plugin","version":1,"id":"bye","type":"Shutdown"})",
           R"({"protocol":"quarn-plugin","version":1,"id":"bye","type":"shutdown")",
       }) {
    SCOPED_TRACE(line);
    make({pattern(10), pattern(10)}, testsupport::Handle(2));
    auto read = readAsync(0);
    host->ExpectRead();
    host->Send(line);
    EXPECT_EQ(read.get().error(), protocol::kInvalidHostContentResponse);
    EXPECT_EQ(broker->fatalError(), protocol::kInvalidHostContentResponse);
    EXPECT_FALSE(broker->HostShutDown());
    EXPECT_EQ(refusedRead(1), protocol::kInvalidHostContentResponse);
  }
}

TEST_F(BrokerTest, ResponseWithoutPayloadIsAnInvalidResult) {
  make({pattern(10)}, testsupport::Handle(1));
  auto read = readAsync(0);
  fakehost::Read r = host->ExpectRead();
  host->Send(R"({"protocol":"quarn-plugin","version":1,"id":"act-1-content-1","type":"response",)"
             R"("capability":"action_handler.lumascope","method":"content.read"})");
  EXPECT_EQ(read.get().error(), protocol::kInvalidHostContentResult);
}

// "error" and "limit_reached" end only the entry they answer.
TEST_F(BrokerTest, HostRefusalsFailOnlyThatEntry) {
  struct Case {
    Fault fault;
    base::Error error;
  };
  for (Case c : {Case{Fault::HostError, protocol::kContentUnavailable},
                 Case{Fault::LimitReached, protocol::kContentLimitReached}}) {
    SCOPED_TRACE(c.error.text());
    make({pattern(100000), pattern(10)}, testsupport::Handle(2));

    auto read0 = readAsync(0);
    host->AnswerRead(c.fault);
    EXPECT_EQ(read0.get().error(), c.error);
    EXPECT_FALSE(broker->fatalError());
    EXPECT_EQ(refusedRead(0), protocol::kContentLimitReached);

    auto read1 = readAsync(1);
    EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-2");
    EXPECT_EQ(bytesOf(read1.get()), pattern(10));
  }
}

TEST_F(BrokerTest, CancelledReadTouchesNothing) {
  make({pattern(10)}, testsupport::Handle(1));
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  cancel();
  EXPECT_EQ(refusedRead(0, ctx), base::kCancelled);

  // The entry is still whole: nothing was counted for it.
  auto read = readAsync(0);
  EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-1");
  EXPECT_EQ(bytesOf(read.get()), pattern(10));
}

// The host hands each piece out once: a read cancelled while it waits keeps the piece that
// came, and the next read of the entry asks for the piece after it.
TEST_F(BrokerTest, ReadCancelledMidEntryResumesWithTheNextPiece) {
  pluginhost::ContentHandle h = testsupport::Handle(1);
  h.MaxChunkBytes = 10;
  make({pattern(25)}, h);

  auto [ctx, cancel] = base::CancelContext::NewRoot();
  auto read = readAsync(0, ctx);
  host->AnswerRead();
  fakehost::Read r = host->ExpectRead();
  cancel();
  host->Reply(r);
  EXPECT_EQ(read.get().error(), base::kCancelled);
  EXPECT_FALSE(broker->fatalError());

  auto again = readAsync(0);
  fakehost::Read last = host->AnswerRead();
  EXPECT_EQ(last.Envelope.ID, "act-1-content-3");
  EXPECT_EQ(last.Request.EntryIndex, 0);
  EXPECT_EQ(bytesOf(again.get()), pattern(25));
  EXPECT_FALSE(host->OutputPending());
}

// What a stream of an entry did, on the thread that opened it: the bytes it had after each piece,
// the content once complete, and the error that ended it.
struct StreamTrace {
  std::vector<std::size_t> sizes;
  Bytes complete;
  base::Error err;
};

// The same read piece by piece: each piece is the next exchange of a read, with the same
// requests, and the entry it completed is returned again without a request, to a read or a
// stream. A stream that ends early keeps what came, and the entry's next read goes on from
// there.
TEST_F(BrokerTest, StreamReadsTheEntryPieceByPieceAsAReadDoes) {
  pluginhost::ContentHandle h = testsupport::Handle(2);
  h.MaxChunkBytes = 10;
  make({pattern(25), pattern(25, 9)}, h);
  auto streamAsync = [&](std::int64_t index) {
    return std::async(std::launch::async, [this, index] {
      StreamTrace t;
      std::unique_ptr<pluginhost::ContentStream> s =
          std::move(broker->Stream(base::CancelContext(), index)).value();
      while (s->More())
        t.sizes.push_back(s->Received().size());
      if (s->Complete()) t.complete = *s->Complete();
      t.err = s->Err();
      return t;
    });
  };

  auto whole = streamAsync(0);
  for (const char* id : {"act-1-content-1", "act-1-content-2", "act-1-content-3"})
    EXPECT_EQ(host->AnswerRead().Envelope.ID, id);
  StreamTrace t = whole.get();
  EXPECT_EQ(t.sizes, (std::vector<std::size_t>{10, 20, 25}));
  EXPECT_EQ(t.complete, pattern(25));
  EXPECT_FALSE(t.err);
  EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 0)), pattern(25));
  t = streamAsync(0).get();
  EXPECT_TRUE(t.sizes.empty());
  EXPECT_EQ(t.complete, pattern(25));
  EXPECT_FALSE(host->OutputPending());

  // Cancelled after its first piece: the next More sends nothing and fails.
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  auto cut = std::async(std::launch::async, [&] {
    StreamTrace c;
    std::unique_ptr<pluginhost::ContentStream> s = std::move(broker->Stream(ctx, 1)).value();
    s->More();
    c.sizes.push_back(s->Received().size());
    cancel();
    EXPECT_FALSE(s->More());
    c.err = s->Err();
    return c;
  });
  EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-4");
  t = cut.get();
  EXPECT_EQ(t.sizes, (std::vector<std::size_t>{10}));
  EXPECT_EQ(t.err, base::kCancelled);
  EXPECT_FALSE(host->OutputPending());
  auto rest = readAsync(1);
  EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-5");
  EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-6");
  EXPECT_EQ(bytesOf(rest.get()), pattern(25, 9));

  // Once the action is over, no stream opens.
  broker->waitIdle();
  EXPECT_EQ(broker->Stream(base::CancelContext(), 0).error(), protocol::kContentLimitReached);
  EXPECT_FALSE(host->OutputPending());
}

// A stream's bytes stay where they are from its second piece on, so that they can be read while
// the next piece comes: a reply that ends the entry (more bytes than were asked for, a refusal,
// the host's limit) neither moves them nor lets them go before the stream closes, even where it
// drops the entry's content.
TEST_F(BrokerTest, StreamBytesStayInPlaceUntilItClosesWhateverEndsTheEntry) {
  struct Case {
    Fault fault;
    base::Error want;
  };
  const Case cases[] = {
      {Fault::ChunkTooLong, protocol::kContentExceedsChunk},
      {Fault::HostError, protocol::kContentUnavailable},
      {Fault::LimitReached, protocol::kContentLimitReached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.text());
    pluginhost::ContentHandle h = testsupport::Handle(1);
    h.MaxChunkBytes = 10;
    h.MaxTotalBytes = 30;  // room for exactly three pieces, made at the second
    make({pattern(30)}, h);
    const Bytes all = pattern(30);
    auto streamed = std::async(std::launch::async, [&] {
      std::unique_ptr<pluginhost::ContentStream> s =
          std::move(broker->Stream(base::CancelContext(), 0)).value();
      EXPECT_TRUE(s->More());
      EXPECT_TRUE(s->More());
      const std::span<const std::uint8_t> taken = s->Received();
      EXPECT_FALSE(s->More());
      // Memory let go of is most likely what the next block of its size is made from.
      std::vector<std::uint8_t> other(30, 0xEE);
      EXPECT_EQ(Bytes(taken.begin(), taken.end()), Bytes(all.begin(), all.begin() + 20));
      EXPECT_GE(other.size(), 30u);
      return s->Err();
    });
    host->AnswerRead();
    host->AnswerRead();
    host->AnswerRead(c.fault);
    EXPECT_EQ(streamed.get(), c.want);
  }
}

TEST_F(BrokerTest, ReadCancelledAtItsLastPieceChargesWhatCameAndKeepsTheEntry) {
  pluginhost::ContentHandle h = testsupport::Handle(2);
  h.MaxTotalBytes = 100000;
  h.MaxSessionTotalBytes = 100000;
  make({pattern(70000), pattern(40000)}, h);

  auto [ctx, cancel] = base::CancelContext::NewRoot();
  auto read0 = readAsync(0, ctx);
  host->AnswerRead();
  fakehost::Read r = host->ExpectRead();
  EXPECT_EQ(r.Request.MaxBytes, 34464);
  cancel();
  host->Reply(r);  // the last 4464 bytes, with "eof"
  EXPECT_EQ(read0.get().error(), base::kCancelled);
  EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 0)), pattern(70000));
  EXPECT_FALSE(host->OutputPending());

  // 70000 of the session's 100000 bytes were charged: what came, not what was asked for.
  auto read1 = readAsync(1);
  EXPECT_EQ(host->AnswerRead().Request.MaxBytes, 30000);
  EXPECT_EQ(read1.get().error(), protocol::kContentLimitReached);
}

// Bytes of a reply that stops its entry ("limit_reached", or a host "error") are not kept, so
// they must not be counted off what is kept either: otherwise later entries find room that
// is not there and the action keeps more than its bound.
TEST_F(BrokerTest, StoppedEntryLeavesTheKeptCountRight) {
  pluginhost::ContentHandle h = testsupport::Handle(3);
  h.MaxChunkBytes = 10;
  const std::vector<Bytes> entries = {pattern(30, 0), pattern(30, 1), pattern(30, 2)};
  make(entries, h, /*keepBytes=*/55);
  auto read0 = readAsync(0);
  for (int piece = 0; piece < 3; ++piece)
    host->AnswerRead();
  EXPECT_EQ(bytesOf(read0.get()), entries[0]);

  auto read1 = readAsync(1);
  host->AnswerRead(fakehost::Fault::LimitReached);
  EXPECT_EQ(read1.get().error(), protocol::kContentLimitReached);

  // 30 + 30 bytes are more than 55: entry 0 has to go.
  auto read2 = readAsync(2);
  for (int piece = 0; piece < 3; ++piece)
    host->AnswerRead();
  EXPECT_EQ(bytesOf(read2.get()), entries[2]);
  EXPECT_EQ(refusedRead(0), protocol::kContentLimitReached);
  EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 2)), entries[2]);
}

// What an action keeps is bounded; the least recently read entry goes first, partly received
// ones count too, and an entry that had to go is closed for the action.
TEST_F(BrokerTest, KeptContentDropsTheLeastRecentlyReadEntryFirst) {
  pluginhost::ContentHandle h = testsupport::Handle(3);
  h.MaxChunkBytes = 10;
  const std::vector<Bytes> entries = {pattern(30, 0), pattern(30, 1), pattern(30, 2)};
  make(entries, h, /*keepBytes=*/70);
  auto readWhole = [&](std::int64_t index) {
    auto read = readAsync(index);
    for (int piece = 0; piece < 3; ++piece)
      host->AnswerRead();
    EXPECT_EQ(bytesOf(read.get()), entries[static_cast<std::size_t>(index)]);
  };

  readWhole(0);
  readWhole(1);
  EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 0)), entries[0]);  // 0 is now the newest
  // Two pieces of entry 2 make 80 bytes kept: entry 1 goes.
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  auto part = readAsync(2, ctx);
  host->AnswerRead();
  fakehost::Read r = host->ExpectRead();
  cancel();
  host->Reply(r);
  EXPECT_EQ(part.get().error(), base::kCancelled);

  EXPECT_EQ(refusedRead(1), protocol::kContentLimitReached);
  EXPECT_EQ(bytesOf(broker->read(base::CancelContext(), 0)), entries[0]);
  auto rest = readAsync(2);
  EXPECT_EQ(host->AnswerRead().Envelope.ID, "act-1-content-9");
  EXPECT_EQ(bytesOf(rest.get()), entries[2]);
  EXPECT_FALSE(broker->fatalError());
}

// A read ahead of the user leaves the last tenth of the action's request or byte budget to the
// reads someone waits for; it stops without closing the entry, which a waited-for read then
// finishes from where it stopped.
TEST_F(BrokerTest, BackgroundReadStopsAtTheBudgetReserve) {
  struct Case {
    const char* name;
    std::int64_t sessionReads;
    std::int64_t sessionBytes;
    std::vector<std::int64_t> backgroundAsks;  // max_bytes of each request it may send
  };
  const std::vector<Case> cases = {
      {"requests", 10, 1000, std::vector<std::int64_t>(9, 10)},
      {"bytes", 100, 100, std::vector<std::int64_t>(9, 10)},
      {"bytes, a last smaller request", 100, 96, {10, 10, 10, 10, 10, 10, 10, 10, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginhost::ContentHandle h = testsupport::Handle(1);
    h.MaxChunkBytes = 10;
    h.MaxTotalBytes = 96;
    h.MaxReadRequests = 10;
    h.MaxSessionReadRequests = c.sessionReads;
    h.MaxSessionTotalBytes = c.sessionBytes;
    make({pattern(96)}, h);

    auto [root, stop] = base::CancelContext::NewRoot();
    auto [ahead, cancelAhead] = root.NewBackgroundChild();
    auto background = readAsync(0, ahead);
    for (std::int64_t ask : c.backgroundAsks)
      EXPECT_EQ(host->AnswerRead().Request.MaxBytes, ask);
    EXPECT_EQ(background.get().error(), protocol::kContentLimitReached);
    EXPECT_FALSE(host->OutputPending());
    EXPECT_EQ(refusedRead(0, ahead), protocol::kContentLimitReached);

    auto waited = readAsync(0);
    fakehost::Read last = host->AnswerRead();
    EXPECT_EQ(last.Envelope.ID, "act-1-content-" + std::to_string(c.backgroundAsks.size() + 1));
    EXPECT_EQ(bytesOf(waited.get()), pattern(96));
  }
}

TEST_F(BrokerTest, ReadCancelledWhileWaitingStillChecksTheReply) {
  make({pattern(10)}, testsupport::Handle(1));
  auto [ctx, cancel] = base::CancelContext::NewRoot();
  auto read = readAsync(0, ctx);
  fakehost::Read r = host->ExpectRead();
  cancel();
  host->Reply(r, Fault::WrongToken);
  EXPECT_EQ(read.get().error(), protocol::kInvalidHostContentResult);
  EXPECT_EQ(broker->fatalError(), protocol::kInvalidHostContentResult);
}

TEST_F(BrokerTest, FailedRequestWriteIsFatal) {
  make({pattern(10), pattern(10)}, testsupport::Handle(2));
  host->StopReading();
  EXPECT_EQ(broker->read(base::CancelContext(), 0).error(), pluginhost::kWriteFailed);
  EXPECT_EQ(broker->fatalError(), pluginhost::kWriteFailed);
  EXPECT_EQ(broker->read(base::CancelContext(), 1).error(), pluginhost::kWriteFailed);
}

// The stream goes back to the session loop when the action is answered; a loader that is
// called after that must not write into the next exchange.
TEST_F(BrokerTest, NoReadTouchesTheStreamAfterWaitIdle) {
  make({pattern(10)}, testsupport::Handle(1));
  broker->waitIdle();
  EXPECT_EQ(refusedRead(0), protocol::kContentLimitReached);
  EXPECT_FALSE(broker->fatalError());
}

}  // namespace
