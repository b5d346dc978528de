#pragma once
// The controller's clipboard and file sending, straight to the host server it runs.

#include <memory>

#include "HalvornHostKit/server/HostServer.h"
#include "controller/HostLink.h"

namespace halvorn::app {

class ServerSending final : public ClipboardSending, public FileSending {
 public:
  explicit ServerSending(std::weak_ptr<HostServer> server) : server_(std::move(server)) {}
  void sendClipboard(const std::string& text) override {
    if (auto server = server_.lock()) server->sendClipboard(text);
  }
  void sendClipboardImage(const Bytes& png) override {
    if (auto server = server_.lock()) server->sendClipboardImage(png);
  }
  void sendFile(const std::filesystem::path& file) override {
    if (auto server = server_.lock()) server->sendFile(file);
  }

 private:
  std::weak_ptr<HostServer> server_;
};

}  // namespace halvorn::app
