#include "HalvornStream/transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "HalvornStream/base/AtomicFile.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/UserDirectories.h"
#include "transfer/FirstTransferID.h"
#include "transfer/TransferFiles.h"

namespace halvorn {

const std::string FileTransfer::fileTooLarge = "File too large";
const std::string FileTransfer::fileChanged = "the file changed while sending";
const std::string FileTransfer::notResponding = "the other device isn't responding";
const std::string FileTransfer::declined = "declined by the other device";
const std::string FileTransfer::canceled = "canceled";
const std::string FileTransfer::cannotWrite = "couldn't write the file";
const std::string FileTransfer::incompleteFile = "incomplete file";
const std::string FileTransfer::interrupted = "transfer interrupted";
const std::string FileTransfer::canceledByPeer = "canceled by the other device";
const std::string FileTransfer::invalidAcknowledgement = "the other device confirmed pieces never sent";

namespace {

// Piece counts and offsets in 64 bits: 4 GiB is 3,904,940 pieces, and index × 1100 passes 2^32.
std::uint32_t piecesFor(std::uint64_t size) {
  return static_cast<std::uint32_t>((size + FileTransfer::pieceSize - 1) / FileTransfer::pieceSize);
}
std::uint64_t pieceLength(std::uint64_t size, std::uint64_t piece) {
  const std::uint64_t offset = piece * FileTransfer::pieceSize;
  return offset >= size ? 0 : std::min(FileTransfer::pieceSize, size - offset);
}

// True when more than `span` has passed since `since`, or there was no `since`.
bool elapsed(const std::optional<HostTime>& since, HostTime at, HostTime span) {
  return !since || (at > *since && at - *since > span);
}

std::optional<std::uint64_t> statvfsFreeSpace(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string uuidText() {
  Bytes bytes = crypto::randomBytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace

struct FileTransfer::Outgoing {
  std::uint32_t id = 0;
  std::string name;
  TransferKind kind = TransferKind::file;
  std::uint64_t size = 0;
  std::uint32_t pieceCount = 0;
  FileDescriptor file;
  Bytes data;
  std::vector<bool> acknowledged;
  std::uint32_t ackedCount = 0;
  std::uint32_t ackedPrefix = 0;
  std::uint32_t nextNew = 0;
  std::map<std::uint32_t, HostTime> inFlight;
  std::set<std::uint32_t> retransmit;
  bool offerAccepted = false;
  std::optional<HostTime> lastOffer, lastProgress, lastShrink;
  HostTime lastAck = 0;
  double window = initialWindow;
  std::optional<std::filesystem::path> temporaryFile;

  Progress progress() const {
    return {id,   name, kind, std::min<std::uint64_t>(std::uint64_t{ackedCount} * pieceSize, size),
            size, false};
  }
  void cleanUp() {
    file.reset();
    if (temporaryFile) {
      std::error_code ignored;
      std::filesystem::remove(*temporaryFile, ignored);
    }
  }
};

struct FileTransfer::Incoming {
  std::uint32_t id = 0;
  std::string name;
  TransferKind kind = TransferKind::file;
  std::uint64_t size = 0;
  std::uint32_t pieceCount = 0;
  std::filesystem::path url;
  FileDescriptor file;
  std::vector<bool> have;
  std::uint32_t contiguous = 0;
  std::uint32_t count = 0;
  int sinceAck = 0;
  std::uint32_t lastIndex = 0;
  std::optional<HostTime> lastAck, lastProgress;
  HostTime lastData = 0;

  std::uint64_t missing() const {
    return size - std::min<std::uint64_t>(std::uint64_t{count} * pieceSize, size);
  }
  Progress progress() const { return {id, name, kind, size - missing(), size, true}; }
  void discard() {
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
  }
};

FileTransfer::FileTransfer(const Clock& clock, Options options)
    : clock_(clock),
      options_(std::move(options)),
      nextID_(options_.lastID.value_or(randomFirstTransferID())) {
  if (options_.temporaryFolder.empty()) options_.temporaryFolder = cacheDirectory() / "transfers";
  if (!options_.freeSpace) options_.freeSpace = statvfsFreeSpace;
}

FileTransfer::~FileTransfer() {
  for (auto& [id, transfer] : outgoing_) transfer->cleanUp();
  for (auto& [id, transfer] : incoming_) transfer->discard();
}

void FileTransfer::enqueue(StreamMessage::Value message) {
  if (sendBatch && batchDepth_ > 0) {
    batch_.push_back(StreamMessage{std::move(message)});
  } else if (send) {
    send(StreamMessage{std::move(message)});
  }
}

FileTransfer::Batch::~Batch() {
  if (--owner_.batchDepth_ > 0 || owner_.batch_.empty() || !owner_.sendBatch) return;
  owner_.sendBatch(std::exchange(owner_.batch_, {}));
}

void FileTransfer::report(const Progress& progress) {
  if (onProgress) onProgress(progress);
}

void FileTransfer::finish(Outcome outcome) {
  if (onFinished) onFinished(outcome);
}

// --- Sending ---

std::uint32_t FileTransfer::sendFile(const std::filesystem::path& file, std::optional<std::string> name,
                                     bool deleteWhenDone) {
  Batch batch(*this);
  FileDescriptor handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle) throw TransferError(std::strerror(errno));
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) throw TransferError(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw TransferError(std::strerror(EISDIR));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > largestFile) throw TransferError(fileTooLarge);

  auto record = std::make_unique<Outgoing>();
  record->name = name.value_or(file.filename().string());
  record->kind = TransferKind::file;
  record->size = size;
  record->file = std::move(handle);
  if (deleteWhenDone) record->temporaryFile = file;
  return startOutgoing(std::move(record));
}

std::uint32_t FileTransfer::sendData(Bytes data, std::string name, TransferKind kind) {
  Batch batch(*this);
  auto record = std::make_unique<Outgoing>();
  record->name = std::move(name);
  record->kind = kind;
  record->size = data.size();
  record->data = std::move(data);
  return startOutgoing(std::move(record));
}

std::uint32_t FileTransfer::startOutgoing(std::unique_ptr<Outgoing> record) {
  // An id of our own that is still in use would mix two transfers.
  do {
    record->id = ++nextID_;
  } while (record->id == 0 || outgoing_.contains(record->id));
  record->pieceCount = piecesFor(record->size);
  record->acknowledged.assign(record->pieceCount, false);
  record->lastAck = now();
  const std::uint32_t id = record->id;
  auto& transfer = *outgoing_.emplace(id, std::move(record)).first->second;
  sendOffer(transfer);
  reportOutgoing(transfer);
  return id;
}

void FileTransfer::sendOffer(Outgoing& transfer) {
  transfer.lastOffer = now();
  enqueue(StreamMessage::TransferOffer{transfer.id, transfer.kind, transfer.size, transfer.name});
}

void FileTransfer::reportOutgoing(Outgoing& transfer) {
  transfer.lastProgress = now();
  report(transfer.progress());
}

bool FileTransfer::markAcknowledged(Outgoing& transfer, std::uint64_t piece) {
  if (piece >= transfer.pieceCount || transfer.acknowledged[piece]) return false;
  const auto index = static_cast<std::uint32_t>(piece);
  transfer.acknowledged[index] = true;
  ++transfer.ackedCount;
  if (transfer.inFlight.erase(index) > 0) {
    transfer.window += transfer.window < slowStartEnd ? 1.0 : slowStartEnd / transfer.window;
    transfer.window = std::min(transfer.window, largestWindow);
  }
  return true;
}

void FileTransfer::handleAck(const StreamMessage::TransferAck& ack) {
  auto found = outgoing_.find(ack.id);
  if (found == outgoing_.end()) return;
  Outgoing& transfer = *found->second;
  // A receiver cannot hold a piece that was never sent: such an ack would make the transfer
  // look complete without its bytes.
  const int highestBit = ack.mask == 0 ? -1 : 63 - std::countl_zero(ack.mask);
  if (ack.contiguous > transfer.nextNew ||
      (highestBit >= 0 &&
       std::uint64_t{ack.base} + static_cast<std::uint64_t>(highestBit) >= transfer.nextNew)) {
    failOutgoing(ack.id, invalidAcknowledgement, true);
    return;
  }
  const HostTime at = now();
  transfer.offerAccepted = true;
  transfer.lastAck = at;
  const std::uint32_t prefix = std::min(ack.contiguous, transfer.pieceCount);
  for (std::uint32_t piece = transfer.ackedPrefix; piece < prefix; ++piece) markAcknowledged(transfer, piece);
  transfer.ackedPrefix = std::max(transfer.ackedPrefix, prefix);
  for (std::uint32_t bit = 0; bit < maxMaskBits; ++bit) {
    if (ack.mask & (std::uint64_t{1} << bit)) markAcknowledged(transfer, std::uint64_t{ack.base} + bit);
  }
  if (ack.contiguous < transfer.pieceCount && ack.mask != 0) {
    auto sent = transfer.inFlight.find(ack.contiguous);
    if (sent != transfer.inFlight.end() && at - sent->second > secondsToHostTime(1.5 * roundTrip)) {
      transfer.inFlight.erase(sent);
      transfer.retransmit.insert(ack.contiguous);
    }
  }
  if (transfer.ackedCount == transfer.pieceCount) {
    auto done = std::move(found->second);
    outgoing_.erase(found);
    done->cleanUp();
    done->lastProgress = at;
    report(done->progress());
    finish(Sent{done->name, done->id});
    return;
  }
  pump(transfer);
}

std::optional<Bytes> FileTransfer::readPiece(Outgoing& transfer, std::uint32_t piece) {
  const std::uint64_t offset = std::uint64_t{piece} * pieceSize;
  const std::uint64_t length = pieceLength(transfer.size, piece);
  if (!transfer.file) {
    const auto begin = transfer.data.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
  }
  Bytes bytes(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(transfer.file.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

bool FileTransfer::pump(Outgoing& transfer) {
  if (!transfer.offerAccepted) return true;
  auto budget = static_cast<std::int64_t>(std::floor(transfer.window)) -
                static_cast<std::int64_t>(transfer.inFlight.size());
  if (budget < 1) return true;
  const std::uint32_t id = transfer.id;
  auto sendPiece = [&](std::uint32_t piece) {
    auto bytes = readPiece(transfer, piece);
    if (!bytes) {
      failOutgoing(id, fileChanged, true);
      return false;
    }
    enqueue(StreamMessage::TransferData{id, piece, std::move(*bytes)});
    transfer.inFlight[piece] = now();
    --budget;
    return true;
  };
  while (budget > 0 && !transfer.retransmit.empty()) {
    const std::uint32_t piece = *transfer.retransmit.begin();
    transfer.retransmit.erase(transfer.retransmit.begin());
    if (transfer.acknowledged[piece]) continue;
    if (!sendPiece(piece)) return false;
  }
  while (budget > 0 && transfer.nextNew < transfer.pieceCount) {
    if (!sendPiece(transfer.nextNew++)) return false;
  }
  return true;
}

void FileTransfer::failOutgoing(std::uint32_t id, const std::string& reason, bool tellPeer) {
  auto found = outgoing_.find(id);
  if (found == outgoing_.end()) return;
  auto transfer = std::move(found->second);
  outgoing_.erase(found);
  transfer->cleanUp();
  if (tellPeer) enqueue(StreamMessage::TransferCancel{id});
  finish(Failed{transfer->name, reason, id});
}

void FileTransfer::tickOutgoing(HostTime at) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, transfer] : outgoing_) ids.push_back(id);
  for (std::uint32_t id : ids) {
    auto found = outgoing_.find(id);
    if (found == outgoing_.end()) continue;
    Outgoing& transfer = *found->second;
    const bool silent = at > transfer.lastAck && at - transfer.lastAck > silenceLimit;
    if (!transfer.offerAccepted) {
      if (elapsed(transfer.lastOffer, at, offerInterval)) sendOffer(transfer);
      if (silent) failOutgoing(id, notResponding, true);
      continue;
    }
    if (silent) {
      failOutgoing(id, notResponding, true);
      continue;
    }
    const HostTime timeout = std::max(secondsToHostTime(3 * roundTrip), millisecondsToHostTime(200));
    bool lost = false;
    for (auto piece = transfer.inFlight.begin(); piece != transfer.inFlight.end();) {
      if (at > piece->second && at - piece->second > timeout) {
        transfer.retransmit.insert(piece->first);
        piece = transfer.inFlight.erase(piece);
        lost = true;
      } else {
        ++piece;
      }
    }
    if (lost && elapsed(transfer.lastShrink, at,
                        std::max(secondsToHostTime(roundTrip), millisecondsToHostTime(100)))) {
      transfer.window = std::max(transfer.window * 0.5, smallestWindow);
      transfer.lastShrink = at;
    }
    if (!pump(transfer)) continue;
    if (elapsed(transfer.lastProgress, at, progressInterval)) reportOutgoing(transfer);
  }
}

// --- Receiving ---

bool FileTransfer::answerCompleted(std::uint32_t id) {
  auto done = std::find_if(completed_.begin(), completed_.end(),
                           [id](const auto& entry) { return entry.first == id; });
  if (done == completed_.end()) return false;
  enqueue(StreamMessage::TransferAck{id, done->second, 0, 0});
  return true;
}

bool FileTransfer::mayAccept(const StreamMessage::TransferOffer& offer) const {
  const std::uint64_t limit =
      offer.kind == TransferKind::clipboardImage ? largestClipboardImage : largestFile;
  if (offer.size > limit) return false;
  if (incoming_.size() >= maxIncoming) return false;
  std::uint64_t total = offer.size;
  std::uint64_t needed = offer.size;
  for (const auto& [id, transfer] : incoming_) {
    total += transfer->size;
    needed += transfer->missing();
  }
  if (total > largestIncomingTotal) return false;
  const auto available = options_.freeSpace(options_.temporaryFolder);
  return !available || *available > needed + freeSpaceReserve;
}

void FileTransfer::handleOffer(const StreamMessage::TransferOffer& offer) {
  // A completed id answers only the same transfer again: another size is another transfer.
  auto done = std::find_if(completed_.begin(), completed_.end(),
                           [&](const auto& entry) { return entry.first == offer.id; });
  if (done != completed_.end()) {
    if (done->second == piecesFor(offer.size)) {
      enqueue(StreamMessage::TransferAck{offer.id, done->second, 0, 0});
      return;
    }
    completed_.erase(done);
  }
  if (auto found = incoming_.find(offer.id); found != incoming_.end()) {
    sendIncomingAck(*found->second, std::nullopt);
    return;
  }
  // The folder comes first: its file system is the one whose space counts.
  const bool folderReady = !files::ensurePrivateDirectory(options_.temporaryFolder);
  if (!mayAccept(offer)) {
    enqueue(StreamMessage::TransferCancel{offer.id});
    return;
  }
  auto record = std::make_unique<Incoming>();
  if (folderReady) {
    record->url = options_.temporaryFolder / ("halvorn-" + std::to_string(offer.id) + "-" + uuidText());
    record->file = createPrivateFile(record->url);
  }
  if (!record->file) {
    enqueue(StreamMessage::TransferCancel{offer.id});
    return;
  }
  record->id = offer.id;
  record->name = safeName(offer.name);
  record->kind = offer.kind;
  record->size = offer.size;
  record->pieceCount = piecesFor(offer.size);
  record->have.assign(record->pieceCount, false);
  record->lastData = now();
  auto& transfer = *incoming_.emplace(offer.id, std::move(record)).first->second;
  reportIncoming(transfer);
  if (transfer.pieceCount == 0) {
    finishIncoming(offer.id);
  } else {
    sendIncomingAck(transfer, std::nullopt);
  }
}

void FileTransfer::handleData(const StreamMessage::TransferData& data) {
  if (auto done = std::find_if(completed_.begin(), completed_.end(),
                               [&](const auto& entry) { return entry.first == data.id; });
      done != completed_.end()) {
    if (data.index < done->second) enqueue(StreamMessage::TransferAck{data.id, done->second, 0, 0});
    return;
  }
  auto found = incoming_.find(data.id);
  if (found == incoming_.end()) return;
  Incoming& transfer = *found->second;
  if (data.index >= transfer.pieceCount || data.bytes.size() != pieceLength(transfer.size, data.index))
    return;
  if (transfer.have[data.index]) {
    sendIncomingAck(transfer, data.index);
    return;
  }
  if (!writeAll(transfer.file.get(), data.bytes, std::uint64_t{data.index} * pieceSize)) {
    failIncoming(data.id, cannotWrite, true);
    return;
  }
  transfer.have[data.index] = true;
  ++transfer.count;
  transfer.lastData = now();
  while (transfer.contiguous < transfer.pieceCount && transfer.have[transfer.contiguous])
    ++transfer.contiguous;
  if (transfer.count == transfer.pieceCount) {
    finishIncoming(data.id);
    return;
  }
  ++transfer.sinceAck;
  transfer.lastIndex = data.index;
  if (transfer.sinceAck >= piecesPerAck) sendIncomingAck(transfer, data.index);
  if (elapsed(transfer.lastProgress, now(), progressInterval)) reportIncoming(transfer);
}

void FileTransfer::sendIncomingAck(Incoming& transfer, std::optional<std::uint32_t> piece) {
  const std::uint32_t base = piece ? *piece / maxMaskBits * maxMaskBits : transfer.contiguous + 1;
  std::uint64_t mask = 0;
  for (std::uint32_t bit = 0; bit < maxMaskBits; ++bit) {
    const std::uint64_t index = std::uint64_t{base} + bit;
    if (index < transfer.pieceCount && transfer.have[index]) mask |= std::uint64_t{1} << bit;
  }
  transfer.sinceAck = 0;
  transfer.lastAck = now();
  enqueue(StreamMessage::TransferAck{transfer.id, transfer.contiguous, base, mask});
}

void FileTransfer::reportIncoming(Incoming& transfer) {
  transfer.lastProgress = now();
  report(transfer.progress());
}

void FileTransfer::finishIncoming(std::uint32_t id) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  auto transfer = std::move(found->second);
  incoming_.erase(found);
  struct stat info {};
  const bool whole =
      ::fstat(transfer->file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == transfer->size;
  // A file that outlives a crash of the machine must hold what it claims before it is named.
  if (whole && transfer->kind == TransferKind::file) ::fsync(transfer->file.get());
  transfer->file.reset();
  if (!whole) {
    transfer->discard();
    enqueue(StreamMessage::TransferCancel{id});
    finish(Failed{transfer->name, incompleteFile, id});
    return;
  }
  completed_.emplace_back(id, transfer->pieceCount);
  if (completed_.size() > completedMemory) completed_.erase(completed_.begin());
  enqueue(StreamMessage::TransferAck{id, transfer->pieceCount, 0, 0});
  transfer->lastProgress = now();
  report(transfer->progress());
  finish(Received{transfer->url, transfer->name, transfer->kind, id});
}

void FileTransfer::failIncoming(std::uint32_t id, const std::string& reason, bool tellPeer) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  auto transfer = std::move(found->second);
  incoming_.erase(found);
  transfer->discard();
  if (tellPeer) enqueue(StreamMessage::TransferCancel{id});
  finish(Failed{transfer->name, reason, id});
}

void FileTransfer::tickIncoming(HostTime at) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, transfer] : incoming_) ids.push_back(id);
  for (std::uint32_t id : ids) {
    auto found = incoming_.find(id);
    if (found == incoming_.end()) continue;
    Incoming& transfer = *found->second;
    if (transfer.sinceAck >= 1) {
      sendIncomingAck(transfer, transfer.lastIndex);
    } else if (elapsed(transfer.lastAck, at, keepAliveInterval)) {
      sendIncomingAck(transfer, std::nullopt);
    }
    if (at > transfer.lastData && at - transfer.lastData > dataSilenceLimit)
      failIncoming(id, interrupted, true);
  }
}

// --- Both directions ---

void FileTransfer::handlePeerCancel(std::uint32_t id) {
  if (auto found = outgoing_.find(id); found != outgoing_.end()) failOutgoing(id, declined, false);
  if (auto found = incoming_.find(id); found != incoming_.end()) failIncoming(id, canceledByPeer, false);
}

void FileTransfer::handle(const StreamMessage& message) {
  Batch batch(*this);
  std::visit(
      [this](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, StreamMessage::TransferOffer>) {
          handleOffer(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::TransferData>) {
          handleData(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::TransferAck>) {
          handleAck(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::TransferCancel>) {
          handlePeerCancel(body.id);
        }
      },
      message.value);
}

void FileTransfer::tick() {
  Batch batch(*this);
  const HostTime at = now();
  tickOutgoing(at);
  tickIncoming(at);
}

void FileTransfer::cancel(std::uint32_t id) {
  Batch batch(*this);
  failOutgoing(id, canceled, true);
  failIncoming(id, canceled, true);
}

void FileTransfer::cancelAll(const std::string& reason) {
  auto outgoing = std::move(outgoing_);
  auto incoming = std::move(incoming_);
  outgoing_.clear();
  incoming_.clear();
  for (auto& [id, transfer] : outgoing) {
    transfer->cleanUp();
    finish(Failed{transfer->name, reason, id});
  }
  for (auto& [id, transfer] : incoming) {
    transfer->discard();
    finish(Failed{transfer->name, reason, id});
  }
}

}  // namespace halvorn
