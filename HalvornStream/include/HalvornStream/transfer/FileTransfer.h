#pragma once
// Files and clipboard images, reliably, in either direction over the lossy datagram path: the
// sender cuts the bytes into pieces of 1100, offers them, sends under a congestion window and
// retransmits what the receiver's acks leave out; the receiver writes pieces into a private
// temporary file, acknowledges what it holds and hands the finished file to its owner.
//
// No lock: the owner calls everything, `tick` included (about every 10 ms while `isBusy`), from
// its one serial queue, and the callbacks run there. Files are read and written piece by piece.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamMessage.h"
#include "HalvornStream/wire/TransferKind.h"

namespace halvorn {

// A transfer that could not begin; `what()` is the text the user sees.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileTransfer {
 public:
  static constexpr std::uint64_t pieceSize = 1100;
  static constexpr std::uint64_t largestFile = 4'294'967'296ULL;         // 4 GiB, allowed
  static constexpr std::uint64_t largestClipboardImage = 67'108'864ULL;  // 64 MiB
  static constexpr std::size_t maxIncoming = 4;
  static constexpr std::uint64_t largestIncomingTotal = 8'589'934'592ULL;  // 8 GiB
  // Space that an incoming transfer leaves free on the temporary folder's file system.
  static constexpr std::uint64_t freeSpaceReserve = 536'870'912ULL;  // 512 MiB
  static constexpr std::size_t completedMemory = 64;
  static constexpr double initialWindow = 64;
  static constexpr double slowStartEnd = 512;
  static constexpr double largestWindow = 2048;
  static constexpr double smallestWindow = 16;
  static constexpr HostTime offerInterval = millisecondsToHostTime(250);
  static constexpr HostTime silenceLimit = secondsToHostTime(15);
  static constexpr HostTime dataSilenceLimit = secondsToHostTime(20);
  static constexpr HostTime progressInterval = millisecondsToHostTime(200);
  static constexpr HostTime keepAliveInterval = millisecondsToHostTime(100);
  static constexpr int piecesPerAck = 16;
  static constexpr std::uint32_t maxMaskBits = 64;

  // The texts with which transfers end.
  static const std::string fileTooLarge;            // "File too large"
  static const std::string fileChanged;             // "the file changed while sending"
  static const std::string notResponding;           // "the other device isn't responding"
  static const std::string declined;                // "declined by the other device"
  static const std::string canceled;                // "canceled"
  static const std::string cannotWrite;             // "couldn't write the file"
  static const std::string incompleteFile;          // "incomplete file"
  static const std::string interrupted;             // "transfer interrupted"
  static const std::string canceledByPeer;          // "canceled by the other device"
  static const std::string invalidAcknowledgement;  // an ack for pieces never sent

  struct Progress {
    std::uint32_t id = 0;
    std::string name;
    TransferKind kind = TransferKind::file;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    bool incoming = false;
    double fraction() const {
      return total == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total);
    }
    bool operator==(const Progress&) const = default;
  };

  struct Received {
    std::filesystem::path file;  // the temporary file; the owner's from now on
    std::string name;
    TransferKind kind = TransferKind::file;
    std::uint32_t id = 0;
    bool operator==(const Received&) const = default;
  };
  struct Sent {
    std::string name;
    std::uint32_t id = 0;
    bool operator==(const Sent&) const = default;
  };
  struct Failed {
    std::string name;
    std::string reason;
    std::uint32_t id = 0;
    bool operator==(const Failed&) const = default;
  };
  using Outcome = std::variant<Received, Sent, Failed>;

  // Bytes available to an unprivileged writer on the file system of `folder`; nothing when it
  // cannot be read (then the space is taken to be enough).
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

  struct Options {
    // Where incoming transfers are written: a folder of this user's alone, made 0700 on the
    // first offer. Default: `cacheDirectory()` / "transfers".
    std::filesystem::path temporaryFolder;
    FreeSpace freeSpace;  // default: statvfs
    // The first id given out is one above this; random in 1 to 0x7FFFFFFF when not set.
    std::optional<std::uint32_t> lastID;
  };

  FileTransfer(const Clock& clock, Options options = {});
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  std::function<void(const StreamMessage&)> send;
  // When set, what one call produces goes out through it at the call's end, in order, so the
  // owner can hand a window of pieces to the socket at once; `send` is not used then.
  std::function<void(std::vector<StreamMessage>&& messages)> sendBatch;
  std::function<void(const Progress&)> onProgress;
  std::function<void(const Outcome&)> onFinished;
  // The owner's round-trip estimate in seconds.
  double roundTrip = 0.05;

  // Offers a file under `name` (its last path component when not given), reading it as it
  // goes; with `deleteWhenDone` the file is removed when the transfer ends however it ends.
  // Throws TransferError ("File too large" above 4 GiB, else the system's text).
  std::uint32_t sendFile(const std::filesystem::path& file, std::optional<std::string> name = std::nullopt,
                         bool deleteWhenDone = false);
  std::uint32_t sendData(Bytes data, std::string name, TransferKind kind);

  // `transferOffer`, `transferData`, `transferAck` and `transferCancel`; anything else is
  // ignored.
  void handle(const StreamMessage& message);
  void tick();
  // Ends the outgoing and the incoming transfer `id`, telling the peer.
  void cancel(std::uint32_t id);
  // Ends every transfer with `reason`, telling the peer nothing.
  void cancelAll(const std::string& reason);
  bool isBusy() const { return !outgoing_.empty() || !incoming_.empty(); }

  // What the receiver makes of an offered name: its last path component without control,
  // NUL or bidi-override characters, trimmed, without leading dots, at most 200 characters
  // and 255 bytes; "file" when nothing is left.
  static std::string safeName(const std::string& offered);

  const std::filesystem::path& temporaryFolder() const { return options_.temporaryFolder; }

 private:
  struct Outgoing;
  struct Incoming;
  // Holds messages back while a public call runs; the outermost one sends them.
  class Batch {
   public:
    explicit Batch(FileTransfer& owner) : owner_(owner) { ++owner_.batchDepth_; }
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    FileTransfer& owner_;
  };

  HostTime now() const { return clock_.now(); }
  void enqueue(StreamMessage::Value message);
  void report(const Progress& progress);
  void finish(Outcome outcome);

  // Sending.
  std::uint32_t startOutgoing(std::unique_ptr<Outgoing> record);
  void sendOffer(Outgoing& transfer);
  void reportOutgoing(Outgoing& transfer);
  void handleAck(const StreamMessage::TransferAck& ack);
  bool markAcknowledged(Outgoing& transfer, std::uint64_t piece);
  // False when the transfer ended.
  bool pump(Outgoing& transfer);
  std::optional<Bytes> readPiece(Outgoing& transfer, std::uint32_t piece);
  void failOutgoing(std::uint32_t id, const std::string& reason, bool tellPeer);
  void tickOutgoing(HostTime at);

  // Receiving.
  void handleOffer(const StreamMessage::TransferOffer& offer);
  void handleData(const StreamMessage::TransferData& data);
  void handlePeerCancel(std::uint32_t id);
  bool answerCompleted(std::uint32_t id);
  bool mayAccept(const StreamMessage::TransferOffer& offer) const;
  void sendIncomingAck(Incoming& transfer, std::optional<std::uint32_t> piece);
  void reportIncoming(Incoming& transfer);
  void finishIncoming(std::uint32_t id);
  void failIncoming(std::uint32_t id, const std::string& reason, bool tellPeer);
  void tickIncoming(HostTime at);

  const Clock& clock_;
  Options options_;
  std::uint32_t nextID_;
  std::map<std::uint32_t, std::unique_ptr<Outgoing>> outgoing_;
  std::map<std::uint32_t, std::unique_ptr<Incoming>> incoming_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> completed_;  // (id, piece count), oldest first
  int batchDepth_ = 0;
  std::vector<StreamMessage> batch_;
};

// How a finished file leaves the temporary folder: moved into `folder` under `name`, or under
// "name 2.ext", "name 3.ext" … while a file of that name exists; never replacing one. Across
// file systems the bytes are copied into an unnamed file, synced and only then given the name,
// so a crash leaves either the temporary file or the whole file. Gives the destination;
// throws TransferError with the system's text.
std::filesystem::path moveIntoFolder(const std::filesystem::path& file, const std::filesystem::path& folder,
                                     const std::string& name);

// The bytes of a received clipboard image, which never stays on disk: the file is removed
// whether or not it could be read. Nothing when it could not.
std::optional<Bytes> takeReceivedBytes(const std::filesystem::path& file);

// The candidates of `moveIntoFolder`: the name itself for 1, else "stem i.ext", each at most
// 255 bytes.
std::string numberedName(const std::string& name, unsigned number);

}  // namespace halvorn
