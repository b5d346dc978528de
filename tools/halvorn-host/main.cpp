// The host server without a user interface: log lines on standard output, pairing requests
// answered on standard input (or approved by a flag), state in a folder of one's choice. The
// device's input goes to the X display through XTEST, its clipboard content onto the X
// clipboard through Qt's event loop on the main thread.

#include <signal.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "HalvornHostKit/desktop/ComputerName.h"
#include "HalvornHostKit/desktop/CursorMonitor.h"
#include "HalvornHostKit/desktop/FrontWindowTracker.h"
#include "HalvornHostKit/desktop/ScreenSaverAwake.h"
#include "HalvornHostKit/desktop/SystemHostDisplays.h"
#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "HalvornHostKit/input/InputInjector.h"
#include "HalvornHostKit/input/XTestInputPosting.h"
#include "HalvornHostKit/server/BonjourServiceAdvertiser.h"
#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/FolderRendezvousStore.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "HalvornVirtualScreen/randr/RandrVirtualScreens.h"
#include "QtClipboardWatcher.h"
#include "QtDesktop.h"

namespace {

using namespace halvorn;

constexpr std::uint16_t defaultPort = 5960;
// Kept apart from EXIT_FAILURE, so a caller can tell a bad command line from a host that could not
// start.
constexpr int usageStatus = 2;

struct Arguments {
  std::uint16_t port = defaultPort;
  std::optional<std::filesystem::path> stateDirectory;
  std::string name;
  bool approvePairing = false;
  bool announce = true;
  std::optional<std::filesystem::path> rendezvousDirectory;
  std::vector<Stun::Server> stunServers;
};

void printUsage() {
  std::cerr << "usage: halvorn-host [--port N] [--state-dir DIR] [--name NAME] [--approve-pairing]"
               " [--no-announce]\n"
               "                    [--rendezvous-dir DIR [--stun HOST:PORT]...]\n"
               "  --port N           UDP port to listen on (default 5960, 0 for any)\n"
               "  --state-dir DIR    keep the host key and trusted devices in DIR\n"
               "                     (default: the user's data folder)\n"
               "  --name NAME        the name announced on the network (default: the computer's)\n"
               "  --approve-pairing  allow every pairing request without asking\n"
               "  --no-announce      do not announce the host on the local network\n"
               "  --rendezvous-dir DIR  be reachable from the internet for paired devices, meeting\n"
               "                     them in DIR, a folder kept in sync with the devices\n"
               "  --stun HOST:PORT   a STUN server to learn the public endpoint (repeatable;\n"
               "                     default: two public servers)\n";
}

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (option == "--port") {
      auto text = value();
      if (!text) return std::nullopt;
      char* end = nullptr;
      const long port = std::strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
      arguments.port = static_cast<std::uint16_t>(port);
    } else if (option == "--state-dir") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.stateDirectory = *text;
    } else if (option == "--name") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.name = *text;
    } else if (option == "--approve-pairing") {
      arguments.approvePairing = true;
    } else if (option == "--no-announce") {
      arguments.announce = false;
    } else if (option == "--rendezvous-dir") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.rendezvousDirectory = *text;
    } else if (option == "--stun") {
      auto text = value();
      auto server = text ? Stun::parseServer(*text) : std::nullopt;
      if (!server) return std::nullopt;
      arguments.stunServers.push_back(*server);
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// Device names come from the network: control characters (C0, DEL and the C1 range) would
// reach the terminal as escape sequences, so each shows as "?".
std::string terminalSafe(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) {
      // In UTF-8 a C1 control is 0xC2 followed by 0x80 to 0x9F. The pair 0xC2 0x9B becomes one
      // "?", while "é" (0xC3 0xA9) passes through whole.
      out += '?';
    } else if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// The lock keeps lines whole when the main thread and the server's callbacks print at once.
// std::endl flushes, so each line shows at once even when the output is a pipe.
void printLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << terminalSafe(line) << std::endl;
}

// Holds the one pairing request waiting for the terminal's answer.
class PairingPrompt {
 public:
  void ask(HostServer::PairingReply reply) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(reply);
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    pending_ = nullptr;
  }
  // Answers the waiting request with the typed line; false when none was waiting.
  bool answer(const std::string& line) {
    // The reply is taken out under the lock but called after it is released. A reply that led back
    // into ask() or cancel() on this thread would otherwise lock the mutex twice.
    HostServer::PairingReply reply;
    {
      std::lock_guard lock(mutex_);
      reply = std::move(pending_);
      // A moved-from reply isn't sure to be empty. Clearing it makes certain that one request is
      // answered at most once.
      pending_ = nullptr;
    }
    if (!reply) return false;
    // Just the first character counts: "y" and "Yes" allow, while an empty line, "n" or " y"
    // refuse.
    reply(!line.empty() && (line.front() == 'y' || line.front() == 'Y'));
    return true;
  }

 private:
  std::mutex mutex_;
  HostServer::PairingReply pending_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    printUsage();
    return usageStatus;
  }

  // The signals are taken by the main thread alone; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const SecureStore store =
      arguments->stateDirectory ? SecureStore(*arguments->stateDirectory) : SecureStore();
  // A folder or item that someone else could have planted is refused before anything is used.
  if (auto problem = store.problem()) {
    std::cerr << *problem << "\n";
    return EXIT_FAILURE;
  }
  for (auto account : {SecureStore::hostIdentityAccount, SecureStore::trustedClientsAccount}) {
    const auto item = store.load(account);
    if (item.status == files::ReadStatus::unreadable) {
      std::cerr << (item.problem.empty() ? std::string(account) + " cannot be read" : item.problem) << "\n";
      return EXIT_FAILURE;
    }
  }
  auto identity = SecureStore(store).identity(SecureStore::hostIdentityAccount);
  if (!identity) {
    std::cerr << "The host key in " << store.directory() << " cannot be read\n";
    return EXIT_FAILURE;
  }
  auto trusted = std::make_shared<SecureTrustStore>(std::string(SecureStore::trustedClientsAccount), store);

  ScreenCapturer::Options captureOptions;
  captureOptions.onLog = printLine;
  HostServices services;
  services.capturer = std::make_shared<ScreenCapturerService>(captureOptions);
  services.encoders = videoEncoderFactory();
  services.transport = makeUdpDatagramTransport;
  if (arguments->announce) services.advertiser = bonjourServiceAdvertisers();
  services.queue = std::make_shared<SerialQueue>("halvorn.host");
  services.displays = std::make_shared<SystemHostDisplays>();
  services.areaTracker = FrontWindowTracker::make();
  services.awake = std::make_shared<ScreenSaverAwake>();
  services.virtualScreens = std::make_shared<RandrVirtualScreens>();
  // Input, the clipboard and the cursor need the X display; without it the runner only streams.
  std::unique_ptr<QGuiApplication> application;
  if (auto posting = XTestInputPosting::open("")) {
    services.injector = std::make_shared<InputInjector>(posting);
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    application = std::make_unique<QGuiApplication>(qtArgc, qtArgv);
    services.mainThread = std::make_shared<QtMainThread>();
    // The monitor polls on a queue of its own; it is started and stopped from the main thread.
    services.cursorMonitor = CursorMonitor::make();
  }

  auto server = HostServer::make(*identity, trusted, services);
  auto prompt = std::make_shared<PairingPrompt>();
  const bool approveAll = arguments->approvePairing;
  server->onLog = printLine;
  // The desktop's clipboard goes to the streaming device; the watcher lives on the Qt loop.
  std::shared_ptr<QtClipboardWatcher> watcher;
  if (application) {
    watcher = std::make_shared<QtClipboardWatcher>(
        [weak = std::weak_ptr<HostServer>(server)](std::string text) {
          if (auto host = weak.lock()) host->sendClipboard(std::move(text));
        },
        [weak = std::weak_ptr<HostServer>(server)](Bytes png) {
          if (auto host = weak.lock()) host->sendClipboardImage(std::move(png));
        });
  }
  const auto onWatcher = [mainThread = services.mainThread,
                          weak = std::weak_ptr<QtClipboardWatcher>(watcher)](auto change) {
    if (!mainThread) return;
    mainThread->post([weak, change] {
      if (auto w = weak.lock()) change(*w);
    });
  };
  server->onClientChanged = [onWatcher](const std::optional<std::string>& host) {
    printLine(host ? "Active client: " + *host : "No active client");
    onWatcher([streaming = host.has_value()](QtClipboardWatcher& w) { w.setStreaming(streaming); });
  };
  server->onPairingRequest = [prompt, approveAll](const std::string& name, const std::string& code,
                                                  HostServer::PairingReply reply) {
    printLine("Pairing code " + code + " for \u201c" + name + "\u201d");
    if (approveAll) {
      printLine("Pairing approved");
      reply(true);
      return;
    }
    prompt->ask(std::move(reply));
    printLine("Allow this device? [y/N]");
  };
  server->onPairingCancelled = [prompt] {
    prompt->cancel();
    printLine("Pairing cancelled");
  };
  // The device's own content, once written, is not sent back to it.
  if (application)
    server->pasteboardWriter =
        [weak = std::weak_ptr<QtClipboardWatcher>(watcher)](const HostServer::PasteboardContent& content) {
          writeClipboard(content);
          if (auto w = weak.lock()) w->takeChange();
        };
  // Sizes only: clipboard content may be a secret.
  server->onClipboard = [onWatcher](const std::string& text) {
    printLine("Clipboard text from the device: " + std::to_string(text.size()) + " bytes");
    onWatcher([](QtClipboardWatcher& w) { w.takeChange(); });
  };
  server->onClipboardImage = [onWatcher](const Bytes& png) {
    printLine("Clipboard image from the device: " + std::to_string(png.size()) + " bytes");
    onWatcher([](QtClipboardWatcher& w) { w.takeChange(); });
  };
  server->onFileReceived = [](const std::filesystem::path& file) { printLine("Saved " + file.string()); };
  server->onTransferFailed = [](const std::string& name, const std::string& reason,
                                std::optional<std::uint32_t>) {
    printLine("Transfer of \u201c" + name + "\u201d failed: " + reason);
  };
  server->onTrustChanged = [trusted] {
    printLine("Trusted devices: " + std::to_string(trusted->peers().size()));
  };

  // Reachability: the synced folder's knocks go to the server; store calls run on a queue of
  // our own, so that the withdrawal at the end can be waited for.
  std::shared_ptr<SerialQueue> internetQueue, rendezvousTasks;
  if (arguments->rendezvousDirectory) {
    auto folder = std::make_shared<FolderRendezvousStore>(*arguments->rendezvousDirectory);
    folder->onKnock = [weak = std::weak_ptr<HostServer>(server)](const std::string& name) {
      if (auto host = weak.lock()) host->knocked(name);
    };
    internetQueue = std::make_shared<SerialQueue>("halvorn.internet");
    rendezvousTasks = std::make_shared<SerialQueue>("halvorn.rendezvous");
    InternetAccess::Config internet;
    internet.queue = internetQueue;
    internet.tasks = rendezvousTasks;
    if (!arguments->stunServers.empty()) internet.stunServers = arguments->stunServers;
    if (arguments->stateDirectory) {
      internet.settings = std::make_shared<Settings>(*arguments->stateDirectory / Settings::fileName);
    }
    server->setRendezvous(folder, std::move(internet));
  }

  printLine("Host key " + hexString(identity->publicKey()));
  try {
    server->start(arguments->port, arguments->name.empty() ? ComputerName::current() : arguments->name);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return EXIT_FAILURE;
  }

  // Answers come line by line; the reader ends with the process.
  std::thread([prompt] {
    std::string line;
    while (std::getline(std::cin, line)) prompt->answer(line);
  }).detach();

  if (application) {
    std::thread([stopSignals] {
      int received = 0;
      sigwait(&stopSignals, &received);
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }).detach();
    QGuiApplication::exec();
  } else {
    int received = 0;
    sigwait(&stopSignals, &received);
  }
  server->stop();
  server->queue().runSync([] {});
  // The mapping's removal, then the withdrawal of the published cards.
  if (internetQueue) internetQueue->runSync([] {});
  if (rendezvousTasks) rendezvousTasks->runSync([] {});
  printLine("Stopped");
  std::fflush(stdout);
  // The terminal reader may still be blocked on standard input.
  std::_Exit(EXIT_SUCCESS);
}
