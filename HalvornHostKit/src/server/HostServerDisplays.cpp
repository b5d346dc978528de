// The display list, the switch between displays, the client's virtual display and the host
// information.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "HalvornHostKit/server/HostServer.h"

namespace halvorn {

namespace {

constexpr HostTime leftoverRetryInterval = secondsToHostTime(1);
// A leftover is tried 1, 2, 3, 4 and 5 s after its release, then given up.
constexpr int leftoverRetries = 4;
constexpr const char* mainScreenName = "Computer Screen";

std::uint16_t clampedSize(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 65535)); }

bool isVirtualSelection(std::uint32_t id) {
  return id == HostServer::virtualExtendedSelection || id == HostServer::virtualMirroredSelection;
}

// What the display list needs from the system, read off the host queue.
struct DisplayFacts {
  std::vector<DisplayInfo> displays;
  std::vector<bool> ours;
  std::uint32_t physicalMain = 0;
  std::optional<HostDisplays::Mode> mainMode;
  bool virtualAvailable = false;
};

}  // namespace

void HostServer::onMainThread(const std::function<void()>& work) {
  if (!services_.mainThread) {
    work();
    return;
  }
  // The hand-off also completes when the main thread drops the task unrun (it is shutting down).
  struct Handoff {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  struct Completion {
    explicit Completion(std::shared_ptr<Handoff> shared) : handoff(std::move(shared)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    std::shared_ptr<Handoff> handoff;
    ~Completion() {
      std::lock_guard lock(handoff->mutex);
      handoff->finished = true;
      handoff->done.notify_all();
    }
  };
  auto handoff = std::make_shared<Handoff>();
  auto completion = std::make_shared<Completion>(handoff);
  services_.mainThread->post([completion = std::move(completion), &work]() mutable {
    work();
    completion.reset();
  });
  std::unique_lock lock(handoff->mutex);
  handoff->done.wait(lock, [&] { return handoff->finished; });
}

void HostServer::postToMainThread(Task task) {
  if (services_.mainThread) {
    services_.mainThread->post(std::move(task));
  } else {
    chainCaptureTask(std::move(task));
  }
}

bool HostServer::prepareCaptureDisplay(std::uint64_t generation, std::optional<std::uint32_t>& display,
                                       bool& drawsCursor) {
  std::optional<std::uint32_t> selection;
  ScreenSize screen;
  std::string kind;
  int frameRate = 60;
  bool current = false;
  bool virtualInUse = false;
  services_.queue->runSync([&] {
    current = generation == captureGeneration_ && client_.has_value();
    virtualInUse = virtualDisplay_.has_value();
    selection = selectedDisplay_;
    screen = clientScreen_;
    kind = clientDeviceKind();
    frameRate = clientFrameRate_;
  });
  if (!current) return false;
  // A physical display that went away (unplugged, turned off) gives way to the main one.
  if (selection && !isVirtualSelection(*selection)) {
    const auto seen = services_.capturer->displays();
    if (!seen.empty() &&
        std::none_of(seen.begin(), seen.end(), [&](const DisplayInfo& d) { return d.id == *selection; })) {
      selection.reset();
      services_.queue->post([weak = weak_from_this(), generation] {
        auto server = weak.lock();
        if (server && server->captureGeneration_ == generation) server->selectedDisplay_.reset();
      });
    }
  }
  // The main thread is needed only where a virtual display is wanted or in use; a physical
  // selection with none around is the display itself.
  if ((selection && isVirtualSelection(*selection)) || virtualInUse) {
    onMainThread(
        [&] { display = createClientDisplay(selection, screen.width, screen.height, kind, frameRate); });
  } else {
    display = selection;
  }
  services_.queue->runSync([&] {
    current = generation == captureGeneration_ && client_.has_value();
    drawsCursor = clientDrawsCursor_;
  });
  if (!current) return false;
  services_.capturer->setClientScreen(screen.width, screen.height);
  return true;
}

std::optional<std::uint32_t> HostServer::createClientDisplay(std::optional<std::uint32_t> selection,
                                                             int width, int height,
                                                             const std::string& deviceKind, int frameRate) {
  if (!selection || !isVirtualSelection(*selection)) {
    releaseVirtualScreen();
    return selection;
  }
  const bool mirrored = *selection == virtualMirroredSelection;
  if (virtualScreen_ && virtualScreen_->mirrored() == mirrored &&
      virtualScreen_->pixelWidth() == width / 2 * 2 && virtualScreen_->pixelHeight() == height / 2 * 2) {
    return virtualScreen_->displayID();
  }
  releaseVirtualScreen();
  for (auto& leftover : std::exchange(leftoverScreens_, {})) leftover->restoreMirroring();
  const std::weak_ptr<HostServer> weak = weak_from_this();
  if (services_.virtualScreens) {
    auto handle = services_.virtualScreens->make(deviceKind + std::string(virtualScreenMarker), width, height,
                                                 mirrored, frameRate);
    if (handle) {
      virtualScreen_ = handle;
      log("Display for the " + deviceKind + " created: " + std::to_string(handle->pixelWidth()) + "\u00d7" +
          std::to_string(handle->pixelHeight()) + (handle->mirrored() ? ", mirrored" : ""));
      const VirtualDisplay made{handle->displayID(), *selection};
      services_.queue->post([weak, made] {
        if (auto server = weak.lock()) server->virtualDisplay_ = made;
      });
      return made.id;
    }
  }
  log("Can\u2019t create the display for the " + deviceKind + ": using the main display");
  services_.queue->post([weak] {
    if (auto server = weak.lock()) server->selectedDisplay_.reset();
  });
  return std::nullopt;
}

void HostServer::releaseVirtualScreenAfterStop() {
  // Runs on the capture chain after the capture stopped: the tasks before it have posted what
  // they made, so the host queue knows whether a display is in use.
  bool inUse = false;
  services_.queue->runSync([&] { inUse = virtualDisplay_.has_value(); });
  if (inUse) onMainThread([this] { releaseVirtualScreen(); });
}

void HostServer::releaseVirtualScreen() {
  if (!virtualScreen_) return;
  auto handle = std::exchange(virtualScreen_, nullptr);
  services_.queue->post([weak = weak_from_this()] {
    if (auto server = weak.lock()) server->virtualDisplay_.reset();
  });
  if (handle->restoreMirroring()) return;
  leftoverScreens_.push_back(handle);
  retireLeftoverScreens(handle, 0);
}

void HostServer::retireLeftoverScreens(const std::shared_ptr<VirtualScreenHandle>& handle, int retries) {
  // The wait runs on the host queue's clock; the retry itself on the main thread.
  std::weak_ptr<VirtualScreenHandle> target = handle;
  services_.queue->postAfter(leftoverRetryInterval, [weak = weak_from_this(), target, retries] {
    auto server = weak.lock();
    if (!server) return;
    auto retry = [weak, target, retries] {
      auto self = weak.lock();
      auto leftover = target.lock();
      if (!self || !leftover) return;
      auto& list = self->leftoverScreens_;
      const auto found = std::find(list.begin(), list.end(), leftover);
      if (found == list.end() || self->virtualScreen_) return;
      if (!leftover->restoreMirroring() && retries < leftoverRetries) {
        self->retireLeftoverScreens(leftover, retries + 1);
        return;
      }
      list.erase(std::find(list.begin(), list.end(), leftover));
    };
    server->postToMainThread(std::move(retry));
  });
}

std::uint32_t HostServer::currentSelection() const {
  const std::uint32_t captured = services_.capturer ? services_.capturer->displayID() : 0;
  if (virtualDisplay_ && virtualDisplay_->id == captured) return virtualDisplay_->kind;
  return captured;
}

void HostServer::sendDisplayList() {
  chainCaptureTask([weak = weak_from_this(), capturer = services_.capturer, displays = services_.displays,
                    factory = services_.virtualScreens, queue = services_.queue] {
    DisplayFacts facts;
    facts.displays = capturer->displays();
    for (const auto& display : facts.displays)
      facts.ours.push_back(displays && displays->isVirtual(display.id));
    if (displays) {
      facts.physicalMain = displays->physicalMain(0);
      facts.mainMode = displays->currentMode(facts.physicalMain);
    }
    facts.virtualAvailable = factory && factory->isAvailable();
    queue->post([weak, facts = std::move(facts)] {
      auto server = weak.lock();
      if (!server || !server->client_) return;
      StreamMessage::Displays list;
      for (std::size_t i = 0; i < facts.displays.size(); ++i) {
        if (facts.ours[i]) continue;
        const auto& display = facts.displays[i];
        list.displays.push_back(
            {display.id, display.name, clampedSize(display.width), clampedSize(display.height)});
      }
      const bool mirroring =
          server->virtualDisplay_ && server->virtualDisplay_->kind == virtualMirroredSelection;
      if ((list.displays.empty() || mirroring) && facts.mainMode &&
          std::none_of(list.displays.begin(), list.displays.end(),
                       [&](const RemoteDisplay& d) { return d.id == facts.physicalMain; })) {
        list.displays.insert(list.displays.begin(),
                             {facts.physicalMain, mainScreenName, clampedSize(facts.mainMode->width),
                              clampedSize(facts.mainMode->height)});
      }
      const auto& screen = server->clientScreen_;
      if (facts.virtualAvailable && screen.width > 0 && screen.height > 0) {
        const std::string kind = server->clientDeviceKind();
        const auto width = static_cast<std::uint16_t>(std::min(screen.width, 65535));
        const auto height = static_cast<std::uint16_t>(std::min(screen.height, 65535));
        list.displays.push_back({virtualMirroredSelection, "Computer Resized for " + kind, width, height});
        list.displays.push_back({virtualExtendedSelection, "Extra Display for " + kind, width, height});
      }
      list.current = server->currentSelection();
      server->send(StreamMessage{std::move(list)}, server->client_->id);
    });
  });
}

void HostServer::checkCapturedDisplay() {
  if (!capturing_ || capturerStandsIn()) return;
  const std::uint64_t generation = captureGeneration_;
  chainCaptureTask(
      [weak = weak_from_this(), capturer = services_.capturer, queue = services_.queue, generation] {
        const auto seen = capturer->displays();
        const std::uint32_t captured = capturer->displayID();
        if (seen.empty() ||
            std::any_of(seen.begin(), seen.end(), [&](const DisplayInfo& d) { return d.id == captured; }))
          return;
        queue->post([weak, generation, captured] {
          auto server = weak.lock();
          if (!server || generation != server->captureGeneration_ || !server->capturing_) return;
          if (!server->services_.capturer || server->services_.capturer->displayID() != captured) return;
          server->log("The captured display is gone: capturing the main display");
          server->restartCapture();
        });
      });
}

void HostServer::sendHostInfo() {
  if (!client_) return;
  HostInfo info;
  info.macAddresses = HostInfo::wholeAddresses(hardwareAddresses_);
  info.wakesForNetwork = wakesForNetwork_;
  info.privacy = privacy_;
  info.pastes = writesPasteboard();
  send(StreamMessage{std::move(info)}, client_->id);
}

}  // namespace halvorn
