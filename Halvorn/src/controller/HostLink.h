#pragma once
// What the controller asks of the host server beyond the calls every build has: the clipboard
// and file sending that the transfer layer adds. Until the server offers them, the controller
// holds none and its clipboard poll only keeps its change counter current.

#include <cstdint>
#include <filesystem>
#include <string>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::app {

class ClipboardSending {
 public:
  virtual ~ClipboardSending() = default;
  // Both only queue the work on the host queue.
  virtual void sendClipboard(const std::string& text) = 0;
  virtual void sendClipboardImage(const Bytes& png) = 0;
};

class FileSending {
 public:
  virtual ~FileSending() = default;
  virtual void sendFile(const std::filesystem::path& file) = 0;
};

// One file transfer in progress, as the panel lists it.
struct TransferProgress {
  std::uint32_t id = 0;
  std::string name;
  bool incoming = false;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;

  // Bytes over total; 1 when the total is 0.
  bool operator==(const TransferProgress&) const = default;
  double fraction() const {
    return total == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total);
  }
};

}  // namespace halvorn::app
