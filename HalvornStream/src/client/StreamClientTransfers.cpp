// The client's clipboard, files and cursor shapes: the transfer engine's hooks and timer, and
// the operations the device application calls.

#include "HalvornStream/client/StreamClient.h"

namespace halvorn {

void StreamClient::installTransferHooks() {
  FileTransfer::Options transferOptions;
  transferOptions.temporaryFolder = options_.transferFolder;
  transfers_ = std::make_unique<FileTransfer>(queue_->clock(), std::move(transferOptions));
  // The engine is the client's own and runs only inside its calls on the client's queue.
  transfers_->sendBatch = [this](std::vector<StreamMessage>&& messages) { sendMessages(messages); };
  transfers_->onProgress = [this](const FileTransfer::Progress& progress) {
    if (onTransferProgress) onTransferProgress(progress);
  };
  transfers_->onFinished = [this](const FileTransfer::Outcome& outcome) { transferFinished(outcome); };
}

void StreamClient::transferFinished(const FileTransfer::Outcome& outcome) {
  if (const auto* failed = std::get_if<FileTransfer::Failed>(&outcome)) {
    if (onTransferFailed) onTransferFailed(failed->name, failed->reason, failed->id);
  } else if (const auto* received = std::get_if<FileTransfer::Received>(&outcome)) {
    if (received->kind == TransferKind::file) {
      if (onFileReceived) onFileReceived(received->file, received->name, received->id);
      return;
    }
    auto png = takeReceivedBytes(received->file);
    if (png && onClipboardImage) onClipboardImage(*png);
  }
}

void StreamClient::ensureTransfersTicking() {
  if (transfersTicking_ || !transfers_->isBusy() || !running_) return;
  transfersTicking_ = true;
  queue_->postAfter(transferTickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->transfersTick();
  });
}

void StreamClient::transfersTick() {
  transfersTicking_ = false;
  if (auto roundTrip = video_->reception().lastRoundTrip())
    transfers_->roundTrip = hostTimeToSeconds(*roundTrip);
  transfers_->tick();
  ensureTransfersTicking();
}

void StreamClient::handleClipboard(const StreamMessage::Clipboard& piece) {
  auto received = clipboard_.receive(piece.transfer, piece.index, piece.count, piece.bytes);
  if (received.ack) sendMessage({*received.ack});
  if (received.text && onClipboard) onClipboard(*received.text);
}

void StreamClient::sendClipboardImage(Bytes png) {
  onQueue([png = std::move(png)](StreamClient& self) mutable {
    if (!self.running_ || self.phase_ != Phase::ready) return;
    self.transfers_->sendData(std::move(png), clipboardImageName, TransferKind::clipboardImage);
    self.ensureTransfersTicking();
  });
}

void StreamClient::sendFile(std::filesystem::path file, std::optional<std::string> name,
                            bool deleteWhenDone) {
  onQueue([file = std::move(file), name = std::move(name), deleteWhenDone](StreamClient& self) {
    const std::string shown = name.value_or(file.filename().string());
    if (!self.running_ || self.phase_ != Phase::ready) {
      if (self.onTransferFailed) self.onTransferFailed(shown, notConnectedMessage, std::nullopt);
      return;
    }
    try {
      self.transfers_->sendFile(file, name, deleteWhenDone);
    } catch (const TransferError& error) {
      if (self.onTransferFailed) self.onTransferFailed(shown, error.what(), std::nullopt);
      return;
    }
    self.ensureTransfersTicking();
  });
}

void StreamClient::cancelTransfer(std::uint32_t id) {
  onQueue([id](StreamClient& self) { self.transfers_->cancel(id); });
}

void StreamClient::requestCursorShape(std::uint32_t id) {
  onQueue([id](StreamClient& self) {
    self.cursorShapes_.forget(id);
    if (self.cursorShapes_.shouldRequest(id, self.queue_->now()))
      self.sendMessage({StreamMessage::CursorRequest{id}});
  });
}

}  // namespace halvorn
