#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/transfer/FileTransfer.h"
#include "support/TempDirectory.h"
#include "support/TransferPair.h"

namespace halvorn {
namespace {

using testing::TempDirectory;
using testing::TransferPair;
using testing::unknownFreeSpace;
using Failed = FileTransfer::Failed;
using Received = FileTransfer::Received;
using Sent = FileTransfer::Sent;

constexpr HostTime second = nanosecondsPerSecond;

Bytes randomData(std::size_t size, unsigned seed = 3) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

Bytes readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& file, const Bytes& data) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void sparseFile(const std::filesystem::path& file, std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// --- Whole transfers ---

TEST(FileTransfer, DataArrivesWholeAtEverySizeAndLeavesNothingBehind) {
  for (std::size_t size : {0UL, 1UL, 1100UL, 2201UL, 300'000UL}) {
    SCOPED_TRACE(size);
    TransferPair pair;
    const Bytes data = randomData(size);
    const auto id = pair.a.engine->sendData(data, "picture.png", TransferKind::clipboardImage);
    ASSERT_TRUE(pair.runUntil([&] { return !pair.a.engine->isBusy() && !pair.b.engine->isBusy(); }));
    ASSERT_EQ(pair.a.outcomesOf<Sent>(), (std::vector<Sent>{{"picture.png", id}}));
    auto received = pair.b.outcomesOf<Received>();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].kind, TransferKind::clipboardImage);
    EXPECT_EQ(received[0].id, id);
    EXPECT_EQ(readFile(received[0].file), data);
    EXPECT_EQ(pair.a.sentOf<StreamMessage::TransferData>().size(), (size + 1099) / 1100);
    EXPECT_EQ(::access(received[0].file.c_str(), F_OK), 0);
    struct stat info {};
    ASSERT_EQ(::stat(received[0].file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(pair.b.temporaryFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    std::filesystem::remove(received[0].file);
    EXPECT_EQ(pair.b.temporaryFiles(), 0U);
  }
}

TEST(FileTransfer, AFileIsReadPieceByPieceAndItsLastPieceHoldsTheRest) {
  TransferPair pair;
  const Bytes data = randomData(2201);
  writeFile(pair.a.folder / "notes.txt", data);
  pair.a.engine->sendFile(pair.a.folder / "notes.txt");
  ASSERT_TRUE(pair.runUntil([&] { return !pair.b.outcomesOf<Received>().empty(); }));
  std::vector<std::size_t> pieces;
  for (const auto& piece : pair.a.sentOf<StreamMessage::TransferData>()) pieces.push_back(piece.bytes.size());
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1100, 1100, 1}));
  EXPECT_EQ(pair.b.outcomesOf<Received>()[0].name, "notes.txt");
  EXPECT_EQ(readFile(pair.b.outcomesOf<Received>()[0].file), data);
}

TEST(FileTransfer, SurvivesLossDuplicationAndReordering) {
  TransferPair pair(millisecondsToHostTime(10), {0.05, 0.02, 0.05});
  const Bytes data = randomData(3 << 20);
  pair.a.engine->sendData(data, "big.bin", TransferKind::file);
  ASSERT_TRUE(pair.runUntil([&] { return !pair.a.engine->isBusy() && !pair.b.engine->isBusy(); }));
  ASSERT_EQ(pair.a.outcomesOf<Sent>().size(), 1U);
  ASSERT_EQ(pair.b.outcomesOf<Received>().size(), 1U);
  EXPECT_EQ(crypto::sha256(readFile(pair.b.outcomesOf<Received>()[0].file)), crypto::sha256(data));
}

TEST(FileTransfer, AFileShortenedWhileSendingFails) {
  TransferPair pair;
  writeFile(pair.a.folder / "log.txt", randomData(200'000));
  const auto id = pair.a.engine->sendFile(pair.a.folder / "log.txt");
  pair.run(millisecondsToHostTime(20));
  ::truncate((pair.a.folder / "log.txt").c_str(), 1000);
  ASSERT_TRUE(pair.runUntil([&] { return !pair.a.engine->isBusy() && !pair.b.engine->isBusy(); }));
  EXPECT_EQ(pair.a.outcomesOf<Failed>(), (std::vector<Failed>{{"log.txt", FileTransfer::fileChanged, id}}));
  EXPECT_EQ(pair.b.outcomesOf<Failed>(),
            (std::vector<Failed>{{"log.txt", FileTransfer::canceledByPeer, id}}));
  EXPECT_EQ(pair.b.temporaryFiles(), 0U);
}

TEST(FileTransfer, DeleteWhenDoneRemovesTheSourceAtTheEnd) {
  TransferPair pair;
  writeFile(pair.a.folder / "shot.png", randomData(5000));
  pair.a.engine->sendFile(pair.a.folder / "shot.png", "Picture.png", true);
  ASSERT_TRUE(pair.runUntil([&] { return !pair.a.outcomesOf<Sent>().empty(); }));
  EXPECT_EQ(pair.b.outcomesOf<Received>()[0].name, "Picture.png");
  EXPECT_FALSE(std::filesystem::exists(pair.a.folder / "shot.png"));
}

// --- Sending side on its own ---

struct SenderProbe : ::testing::Test {
  ManualClock clock;
  TempDirectory folder;
  std::vector<StreamMessage> sent;
  std::vector<FileTransfer::Outcome> outcomes;
  std::vector<FileTransfer::Progress> progress;
  std::unique_ptr<FileTransfer> engine;

  void SetUp() override {
    // The probes' folder lies on whatever disk the machine has, which may hold less than a
    // 4 GiB offer needs; the free-space rule has a test of its own on a tmpfs of known size.
    engine = std::make_unique<FileTransfer>(clock, FileTransfer::Options{folder / "t", unknownFreeSpace, 41});
    engine->send = [this](const StreamMessage& message) { sent.push_back(message); };
    engine->onFinished = [this](const FileTransfer::Outcome& outcome) { outcomes.push_back(outcome); };
    engine->onProgress = [this](const FileTransfer::Progress& p) { progress.push_back(p); };
  }
  template <typename T>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [](const auto& m) { return std::holds_alternative<T>(m.value); }));
  }
  void ack(std::uint32_t id, std::uint32_t contiguous, std::uint32_t base, std::uint64_t mask) {
    engine->handle(StreamMessage{StreamMessage::TransferAck{id, contiguous, base, mask}});
  }
};

TEST_F(SenderProbe, IdsCountUpFromTheLastOne) {
  EXPECT_EQ(engine->sendData(randomData(10), "a", TransferKind::file), 42U);
  EXPECT_EQ(engine->sendData(randomData(10), "b", TransferKind::file), 43U);
}

TEST_F(SenderProbe, FourGibibytesAreOfferedAndOneByteMoreIsTooLarge) {
  sparseFile(folder / "exact", FileTransfer::largestFile);
  sparseFile(folder / "over", FileTransfer::largestFile + 1);
  const auto id = engine->sendFile(folder / "exact");
  ASSERT_EQ(count<StreamMessage::TransferOffer>(), 1U);
  EXPECT_EQ(std::get<StreamMessage::TransferOffer>(sent[0].value).size, FileTransfer::largestFile);
  try {
    engine->sendFile(folder / "over");
    FAIL() << "no error";
  } catch (const TransferError& error) {
    EXPECT_EQ(std::string(error.what()), "File too large");
  }
  // The 64-bit offsets reach the last of 3,904,516 pieces: 796 bytes past 4,294,966,500.
  ack(id, 0, 1, 0);
  EXPECT_EQ(count<StreamMessage::TransferData>(), 64U);
  EXPECT_THROW(engine->sendFile(folder / "missing"), TransferError);
}

TEST_F(SenderProbe, WithoutAnyAckTheOfferRepeatsAndTheTransferGivesUpAfterFifteenSeconds) {
  const auto id = engine->sendData(randomData(5000), "x.bin", TransferKind::file);
  for (int i = 0; i < 1510; ++i) {
    clock.advance(millisecondsToHostTime(10));
    engine->tick();
  }
  // One offer at the start, then one each time more than 0.25 s have passed.
  EXPECT_NEAR(static_cast<double>(count<StreamMessage::TransferOffer>()), 15.0 / 0.26 + 1, 3);
  EXPECT_EQ(count<StreamMessage::TransferData>(), 0U);
  EXPECT_EQ(outcomes, (std::vector<FileTransfer::Outcome>{Failed{"x.bin", FileTransfer::notResponding, id}}));
  EXPECT_TRUE(std::holds_alternative<StreamMessage::TransferCancel>(sent.back().value));
  EXPECT_FALSE(engine->isBusy());
}

TEST_F(SenderProbe, AnAckMarksItsPrefixAndItsMaskBits) {
  const auto id = engine->sendData(randomData(20 * 1100), "x", TransferKind::file);
  ack(id, 0, 1, 0);
  ASSERT_EQ(count<StreamMessage::TransferData>(), 20U);
  ack(id, 5, 8, 0b101);
  clock.advance(millisecondsToHostTime(150));
  engine->tick();
  clock.advance(millisecondsToHostTime(100));
  engine->tick();
  EXPECT_EQ(progress.back().bytes, 7U * 1100);
  EXPECT_FALSE(progress.back().incoming);
}

TEST_F(SenderProbe, TheWindowGrowsByOnePerAckedPieceUntilFiveHundredTwelve) {
  const auto id = engine->sendData(randomData(2000 * 1100), "x", TransferKind::file);
  ack(id, 0, 1, 0);
  ASSERT_EQ(count<StreamMessage::TransferData>(), 64U);
  // 64 acks in flight take the window from 64 to 128: 128 pieces are now outstanding.
  ack(id, 64, 65, 0);
  EXPECT_EQ(count<StreamMessage::TransferData>(), 64U + 128U);
}

TEST_F(SenderProbe, WithABatchHookEachCallSendsItsMessagesTogether) {
  std::vector<std::size_t> batches;
  engine->sendBatch = [&](std::vector<StreamMessage>&& messages) { batches.push_back(messages.size()); };
  const auto id = engine->sendData(randomData(200 * 1100), "x", TransferKind::file);
  ack(id, 0, 1, 0);
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 64}));  // the offer, then a window of pieces
  EXPECT_TRUE(sent.empty());
}

TEST_F(SenderProbe, AckForPiecesNeverSentEndsThatTransferOnly) {
  const auto bad = engine->sendData(randomData(200 * 1100), "bad", TransferKind::file);
  const auto good = engine->sendData(randomData(200 * 1100), "good", TransferKind::file);
  ack(bad, 0, 1, 0);
  ack(good, 0, 1, 0);
  // 64 pieces went out; a claim of piece 150 or of all 200 is impossible.
  ack(bad, 0, 128, 1 << 22);
  ack(good, 200, 0, 0);
  EXPECT_EQ(outcomes,
            (std::vector<FileTransfer::Outcome>{Failed{"bad", FileTransfer::invalidAcknowledgement, bad},
                                                Failed{"good", FileTransfer::invalidAcknowledgement, good}}));
  const auto third = engine->sendData(randomData(200 * 1100), "third", TransferKind::file);
  ack(third, 0, 1, 0);
  ack(third, 64, 0, 0);
  EXPECT_TRUE(engine->isBusy());
  EXPECT_EQ(outcomes.size(), 2U);
}

TEST_F(SenderProbe, CancelAllTellsThePeerNothing) {
  const auto one = engine->sendData(randomData(5000), "one", TransferKind::file);
  engine->handle(StreamMessage{StreamMessage::TransferOffer{9, TransferKind::file, 3000, "two"}});
  ASSERT_TRUE(engine->isBusy());
  const auto before = sent.size();
  engine->cancelAll("the connection changed, try again");
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(outcomes,
            (std::vector<FileTransfer::Outcome>{Failed{"one", "the connection changed, try again", one},
                                                Failed{"two", "the connection changed, try again", 9}}));
  EXPECT_FALSE(engine->isBusy());
  EXPECT_TRUE(std::filesystem::is_empty(folder / "t"));
}

// --- Receiving side on its own ---

struct ReceiverProbe : SenderProbe {
  void offer(std::uint32_t id, std::uint64_t size, TransferKind kind = TransferKind::file,
             std::string name = "f") {
    engine->handle(StreamMessage{StreamMessage::TransferOffer{id, kind, size, std::move(name)}});
  }
  void data(std::uint32_t id, std::uint32_t index, std::size_t length) {
    engine->handle(StreamMessage{StreamMessage::TransferData{id, index, Bytes(length, 7)}});
  }
  StreamMessage::TransferAck lastAck() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (auto* a = std::get_if<StreamMessage::TransferAck>(&it->value)) return *a;
    return {};
  }
};

TEST_F(ReceiverProbe, AcksEverySixteenPiecesAndReportTheirWindowOfSixtyFour) {
  offer(5, 200 * 1100);
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{5, 0, 1, 0}));
  for (std::uint32_t i = 0; i < 15; ++i) data(5, i, 1100);
  EXPECT_EQ(count<StreamMessage::TransferAck>(), 1U);
  data(5, 70, 1100);
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{5, 15, 64, std::uint64_t{1} << 6}));
  data(5, 70, 1100);  // a duplicate is answered but not counted
  EXPECT_EQ(count<StreamMessage::TransferAck>(), 3U);
  data(5, 199, 1100);  // wrong length for the last piece: ignored
  data(5, 200, 1100);  // out of range: ignored
  EXPECT_EQ(count<StreamMessage::TransferAck>(), 3U);
  offer(5, 200 * 1100);  // a repeated offer
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{5, 15, 16, std::uint64_t{1} << 54}));
}

TEST_F(ReceiverProbe, AnEmptyOfferEndsAtOnceAndItsRepeatsGetTheFinalAck) {
  offer(6, 0, TransferKind::file, "empty");
  ASSERT_EQ(outcomes.size(), 1U);
  const auto received = std::get<Received>(outcomes[0]);
  EXPECT_EQ(std::filesystem::file_size(received.file), 0U);
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{6, 0, 0, 0}));
  offer(6, 0);
  EXPECT_EQ(count<StreamMessage::TransferAck>(), 2U);
  EXPECT_EQ(outcomes.size(), 1U);
}

TEST_F(ReceiverProbe, ACompletedIdAnswersOnlyTheSameTransferAgain) {
  offer(7, 1100);
  data(7, 0, 1100);
  ASSERT_EQ(outcomes.size(), 1U);
  std::filesystem::remove(std::get<Received>(outcomes[0]).file);
  data(7, 0, 1100);
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{7, 1, 0, 0}));
  // The same id with another size is another transfer, and must not look complete.
  offer(7, 5000);
  EXPECT_EQ(lastAck(), (StreamMessage::TransferAck{7, 0, 1, 0}));
  EXPECT_TRUE(engine->isBusy());
}

TEST_F(ReceiverProbe, OffsetsPastFourGibibytesLandWhereTheyBelong) {
  offer(8, FileTransfer::largestFile);
  ASSERT_TRUE(std::holds_alternative<StreamMessage::TransferAck>(sent.back().value));
  const std::uint32_t last = 3'904'515;
  const std::uint64_t offset = std::uint64_t{last} * 1100;
  ASSERT_EQ(FileTransfer::largestFile - offset, 796U);
  engine->handle(StreamMessage{StreamMessage::TransferData{8, last, Bytes(796, 0xAB)}});
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "t")) file = entry.path();
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::uint8_t byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset + 795)), 1);
  EXPECT_EQ(byte, 0xAB);
  ::close(fd);
  engine->cancel(8);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "t"));
}

TEST_F(ReceiverProbe, ASilentSenderFailsTheTransferAfterTwentySeconds) {
  offer(9, 10 * 1100, TransferKind::file, "slow");
  data(9, 0, 1100);
  for (int i = 0; i < 2010; ++i) {
    clock.advance(millisecondsToHostTime(10));
    engine->tick();
  }
  EXPECT_EQ(outcomes, (std::vector<FileTransfer::Outcome>{Failed{"slow", FileTransfer::interrupted, 9}}));
  EXPECT_TRUE(std::holds_alternative<StreamMessage::TransferCancel>(sent.back().value));
  EXPECT_TRUE(std::filesystem::is_empty(folder / "t"));
}

TEST_F(ReceiverProbe, TemporaryFilesStayInAPrivateFolderThatCannotBeRedirected) {
  // A folder that another user could have prepared as a link elsewhere is not written through.
  std::filesystem::create_directories(folder / "elsewhere");
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "t");
  offer(10, 1100);
  EXPECT_TRUE(std::holds_alternative<StreamMessage::TransferCancel>(sent.back().value));
  EXPECT_TRUE(std::filesystem::is_empty(folder / "elsewhere"));
}

// --- Limits ---

struct LimitCase {
  const char* what;
  TransferKind kind;
  std::uint64_t size;
  std::vector<std::uint64_t> alreadyIncoming;
  std::optional<std::uint64_t> freeSpace;
  bool accepted;
};

TEST(FileTransferLimits, OffersBeyondTheLimitsAreDeclined) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t GiB = 1ULL << 30;
  const std::vector<LimitCase> cases = {
      {"clipboard image of 64 MiB", TransferKind::clipboardImage, 64 * MiB, {}, {}, true},
      {"clipboard image of 64 MiB + 1", TransferKind::clipboardImage, 64 * MiB + 1, {}, {}, false},
      {"file of 4 GiB", TransferKind::file, 4 * GiB, {}, {}, true},
      {"file of 4 GiB + 1", TransferKind::file, 4 * GiB + 1, {}, {}, false},
      {"fourth at once", TransferKind::file, 10, {10, 10, 10}, {}, true},
      {"fifth at once", TransferKind::file, 10, {10, 10, 10, 10}, {}, false},
      {"8 GiB together", TransferKind::file, 2 * GiB, {4 * GiB, 2 * GiB}, {}, true},
      {"8 GiB + 1 together", TransferKind::file, 1, {4 * GiB, 4 * GiB}, {}, false},
      {"512 MiB left beside it", TransferKind::file, 100 * MiB, {}, 613 * MiB, true},
      {"less than 512 MiB left beside it", TransferKind::file, 100 * MiB, {}, 612 * MiB, false},
      {"space for what the others still miss", TransferKind::file, 100 * MiB, {100 * MiB}, 712 * MiB, false},
      {"space unknown", TransferKind::file, 100 * MiB, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto space = [&c](const std::filesystem::path&) { return c.freeSpace; };
    TransferPair pair(millisecondsToHostTime(5), {}, space);
    // Transfers already under way, from offers alone.
    std::uint32_t other = 900;
    for (std::uint64_t size : c.alreadyIncoming)
      pair.b.engine->handle(
          StreamMessage{StreamMessage::TransferOffer{other++, TransferKind::file, size, "other"}});
    pair.b.sent.clear();
    Bytes data;
    std::uint32_t id = 0;
    if (c.size <= 64 * MiB + 1) {
      id = pair.a.engine->sendData(Bytes(c.size, 1), "offered", c.kind);
    } else {
      sparseFile(pair.a.folder / "offered", c.size);
      if (c.size > FileTransfer::largestFile) {
        // The sender refuses first; the receiver refuses such an offer on its own too.
        EXPECT_THROW(pair.a.engine->sendFile(pair.a.folder / "offered"), TransferError);
        pair.b.engine->handle(StreamMessage{StreamMessage::TransferOffer{77, c.kind, c.size, "offered"}});
        EXPECT_EQ(pair.b.sentOf<StreamMessage::TransferCancel>().size(), 1U);
        continue;
      }
      id = pair.a.engine->sendFile(pair.a.folder / "offered");
    }
    pair.run(millisecondsToHostTime(100));
    if (c.accepted) {
      EXPECT_TRUE(pair.b.sentOf<StreamMessage::TransferCancel>().empty());
      EXPECT_FALSE(pair.b.sentOf<StreamMessage::TransferAck>().empty());
      EXPECT_TRUE(pair.a.outcomesOf<Failed>().empty());
    } else {
      EXPECT_EQ(pair.b.sentOf<StreamMessage::TransferCancel>().size(), 1U);
      EXPECT_EQ(pair.a.outcomes,
                (std::vector<FileTransfer::Outcome>{Failed{"offered", "declined by the other device", id}}));
      // Refusals are silent on the receiving side.
      EXPECT_TRUE(pair.b.outcomes.empty());
    }
    pair.a.engine->cancelAll("end");
    pair.b.engine->cancelAll("end");
    for (const auto& received : pair.b.outcomesOf<Received>()) std::filesystem::remove(received.file);
    EXPECT_EQ(pair.b.temporaryFiles(), 0U);
  }
}

// --- Cancels and silence, end to end ---

struct EndCase {
  const char* what;
  std::function<void(TransferPair&, std::uint32_t id)> act;
  std::string senderReason;
  std::string receiverReason;
};

TEST(FileTransferEnds, CancelsAndSilenceEndBothSidesAndLeaveNoTemporaryFile) {
  const std::vector<EndCase> cases = {
      {"sender cancels", [](TransferPair& p, std::uint32_t id) { p.a.engine->cancel(id); }, "canceled",
       "canceled by the other device"},
      {"receiver cancels", [](TransferPair& p, std::uint32_t id) { p.b.engine->cancel(id); },
       "declined by the other device", "canceled"},
      {"receiver goes silent",
       [](TransferPair& p, std::uint32_t) {
         p.b.mute = true;
         p.b.deaf = true;
       },
       "the other device isn't responding", "transfer interrupted"},
      {"sender goes silent",
       [](TransferPair& p, std::uint32_t) {
         p.a.mute = true;
         p.a.deaf = true;
       },
       "the other device isn't responding", "transfer interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransferPair pair;
    const auto id = pair.a.engine->sendData(randomData(16 << 20), "movie.mp4", TransferKind::file);
    ASSERT_TRUE(pair.runUntil([&] { return pair.a.dataSent > 2000; }));
    c.act(pair, id);
    ASSERT_TRUE(pair.runUntil([&] { return !pair.a.engine->isBusy() && !pair.b.engine->isBusy(); },
                              secondsToHostTime(25)));
    EXPECT_EQ(pair.a.outcomes, (std::vector<FileTransfer::Outcome>{Failed{"movie.mp4", c.senderReason, id}}));
    EXPECT_EQ(pair.b.outcomes,
              (std::vector<FileTransfer::Outcome>{Failed{"movie.mp4", c.receiverReason, id}}));
    EXPECT_EQ(pair.b.temporaryFiles(), 0U);
  }
}

// --- Names and the move into the Downloads folder ---

TEST(FileTransferNames, OfferedNamesBecomeOneSafeComponent) {
  const std::string longName(300, 'x');
  const std::string wide(150, '\xC3');
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string offered, safe;
  };
  for (const auto& c : std::vector<Case>{
           {"../etc/passwd", "passwd"},
           {"report.pdf", "report.pdf"},
           {"a:b", "a-b"},
           {"...", "file"},
           {"..", "file"},
           {".", "file"},
           {"", "file"},
           {"dir/", "file"},
           {".bashrc", "bashrc"},
           {"  spaced name.txt \n", "spaced name.txt"},
           {std::string("nul\0byte", 8), "nulbyte"},
           {"tab\there\x1b[31m", "tabhere[31m"},
           {"photo\xE2\x80\xAEgpj.exe", "photogpj.exe"},  // right-to-left override
           {"\xE2\x81\xA6x\xE2\x81\xA9", "x"},            // isolates
           {longName, std::string(200, 'x')},
           {accents, accents.substr(0, 254)},  // 255 bytes would cut a character
       }) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(FileTransfer::safeName(c.offered), c.safe);
  }
}

TEST(FileTransferNames, NumberedNamesKeepTheExtensionAndTheByteLimit) {
  EXPECT_EQ(numberedName("photo.png", 1), "photo.png");
  EXPECT_EQ(numberedName("photo.png", 2), "photo 2.png");
  EXPECT_EQ(numberedName("notes", 3), "notes 3");
  EXPECT_EQ(numberedName("archive.tar.gz", 2), "archive.tar 2.gz");
  const std::string full(251, 'n');
  EXPECT_EQ(numberedName(full + ".txt", 12).size(), 255U);
  EXPECT_EQ(numberedName(full + ".txt", 12), std::string(248, 'n') + " 12.txt");
}

TEST(FileTransferNames, TheMoveNeverReplacesAFile) {
  TempDirectory folder;
  const auto downloads = folder / "Downloads";
  std::filesystem::create_directories(downloads);
  writeFile(downloads / "report.pdf", toBytes("first"));
  writeFile(downloads / "report 2.pdf", toBytes("second"));
  writeFile(folder / "incoming", toBytes("third"));
  const auto destination = moveIntoFolder(folder / "incoming", downloads, "report.pdf");
  EXPECT_EQ(destination, downloads / "report 3.pdf");
  EXPECT_EQ(readFile(downloads / "report.pdf"), toBytes("first"));
  EXPECT_EQ(readFile(downloads / "report 2.pdf"), toBytes("second"));
  EXPECT_EQ(readFile(destination), toBytes("third"));
  EXPECT_FALSE(std::filesystem::exists(folder / "incoming"));
  EXPECT_THROW(moveIntoFolder(folder / "gone", downloads, "x"), TransferError);
}

TEST(FileTransferNames, AcrossFileSystemsTheCopyAppearsOnlyWhole) {
  TempDirectory downloads;
  const std::filesystem::path shm = "/dev/shm";
  struct stat here {
  }, there{};
  if (::stat(shm.c_str(), &there) != 0 || ::stat(downloads.path().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system";
  const auto source = shm / ("halvorn-test-move-" + std::to_string(::getpid()));
  const Bytes data = randomData(3 << 20);
  writeFile(source, data);
  writeFile(downloads / "clip.bin", toBytes("kept"));
  const auto destination = moveIntoFolder(source, downloads.path(), "clip.bin");
  EXPECT_EQ(destination, downloads / "clip 2.bin");
  EXPECT_EQ(readFile(destination), data);
  EXPECT_EQ(readFile(downloads / "clip.bin"), toBytes("kept"));
  EXPECT_FALSE(std::filesystem::exists(source));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2U);
}

}  // namespace
}  // namespace halvorn
