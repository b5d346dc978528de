// A stream client for the terminal: connects to a host, pairs (showing the code and asking, or
// confirming by flag), prints what the host sends, and optionally decodes the stream to save
// the composed picture and prints the stream's figures once a second.
//
// Exit status: 0 when the host had proven its key and the session was still running when the
// time was up (or on an interrupt) and, with --save-png, a picture was saved; 1 when the session ended or
// failed; 2 for bad usage.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/base/UserDirectories.h"
#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornStream/media/FrameDecoder.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "HalvornTestTools/PngFile.h"

namespace {

using namespace halvorn;

constexpr std::uint16_t defaultPort = 5960;
constexpr int failureStatus = 1;
constexpr int usageStatus = 2;
constexpr double verifyTimeoutSeconds = 5.0;
// The host never streams above what the device asks for; a loopback test can take a lot.
constexpr std::uint32_t defaultMaxKbps = 50000;

struct Arguments {
  UdpEndpoint endpoint;
  std::optional<std::filesystem::path> stateDirectory;
  std::string name = "halvorn-client";
  std::uint32_t maxKbps = defaultMaxKbps;
  bool yes = false;
  bool yuv444 = false;
  bool stats = false;
  bool commands = false;
  int screenWidth = 0;
  int screenHeight = 0;
  std::optional<std::string> savePng;
  std::optional<double> seconds;
  std::optional<Bytes> expectedKey;
  std::optional<Bytes> verifyKey;
  std::vector<std::filesystem::path> sendFiles;
  std::optional<std::string> sendClipboard;
  std::optional<std::filesystem::path> saveDirectory;
  std::optional<std::filesystem::path> saveCursor;
  // Input sent once the host allows it, in the order given.
  struct Action {
    enum class Kind { type, click, scroll, paste } kind;
    std::string text;
    int x = 0;
    int y = 0;
  };
  std::vector<Action> actions;
};

void printUsage() {
  std::cerr << "usage: halvorn-client HOST[:PORT] [options]\n"
               "  HOST is a numeric address; an IPv6 one with a port goes in brackets ([::1]:5960)\n"
               "  --state-dir DIR   keep this device's key and trusted hosts in DIR\n"
               "  --name NAME       the device name shown on the host\n"
               "  --yes             confirm the pairing code without asking\n"
               "  --444             offer 4:4:4 chroma\n"
               "  --max-kbps N      the highest bit rate to stream at (default 50000)\n"
               "  --save-png PATH   decode the stream and save the latest composed picture\n"
               "  --stats           print the stream's figures once a second\n"
               "  --screen WxH      the device's screen size in pixels (offers its own displays)\n"
               "  --commands        read commands from standard input: \"select ID\" shows display ID\n"
               "  --seconds N       run for N seconds, then end the session\n"
               "  --expect-key HEX  refuse a host whose key is not HEX\n"
               "  --verify HEX      only ask the host to prove that its key is HEX\n"
               "  --send-file PATH  send a file to the host once connected (may be repeated)\n"
               "  --send-clipboard TEXT  send TEXT as the device's clipboard once connected\n"
               "  --save-dir DIR    where files and clipboard images from the host go\n"
               "                    (default: the Downloads folder)\n"
               "  --save-cursor DIR draw the cursor on this side and save its shapes there as PNG\n"
               "  --type TEXT       press and release a key for each character of TEXT\n"
               "  --click X,Y       click the primary button at X,Y of the streamed picture\n"
               "  --scroll DY       scroll DY lines (positive: up)\n"
               "  --paste TEXT      send TEXT as clipboard text and paste it\n"
               "                    (input options act in order, once the host allows input)\n";
}

// Takes two digits per byte, high digit first, in either case. Empty text, an odd length or any
// other character gives nothing, so a key is never cut short silently.
std::optional<Bytes> parseHex(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      // "1f" becomes 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// Brackets or a single colon set off a port; text with several colons and no brackets is taken
// whole as an IPv6 address. "[::1]:5960" has its bracket at index 4, giving host "::1" and port
// "5960", while "::1" alone keeps the default port.
std::optional<UdpEndpoint> parseEndpoint(const std::string& text) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  long number = defaultPort;
  if (!port.empty()) {
    char* end = nullptr;
    number = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "59x" fails on the rest. A number too
    // large for long comes back as the largest long and fails the range test, which also keeps the
    // cast below exact.
    if (*end != '\0' || number < 1 || number > 65535) return std::nullopt;
  }
  return UdpEndpoint::parse(host, static_cast<std::uint16_t>(number));
}

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  bool haveEndpoint = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (option == "--state-dir") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.stateDirectory = *text;
    } else if (option == "--name") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.name = *text;
    } else if (option == "--yes") {
      arguments.yes = true;
    } else if (option == "--max-kbps") {
      auto text = value();
      if (!text) return std::nullopt;
      char* end = nullptr;
      const long kbps = std::strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || kbps < 1 || kbps > 1000000) return std::nullopt;
      arguments.maxKbps = static_cast<std::uint32_t>(kbps);
    } else if (option == "--444") {
      arguments.yuv444 = true;
    } else if (option == "--screen") {
      auto text = value();
      int width = 0;
      int height = 0;
      char tail = 0;
      if (!text || std::sscanf(text->c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width < 0 ||
          height < 0 || width > 65535 || height > 65535)
        return std::nullopt;
      arguments.screenWidth = width;
      arguments.screenHeight = height;
    } else if (option == "--commands") {
      arguments.commands = true;
    } else if (option == "--stats") {
      arguments.stats = true;
    } else if (option == "--save-png") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      arguments.savePng = *text;
    } else if (option == "--seconds") {
      auto text = value();
      if (!text) return std::nullopt;
      char* end = nullptr;
      const double seconds = std::strtod(text->c_str(), &end);
      if (text->empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) return std::nullopt;
      arguments.seconds = seconds;
    } else if (option == "--expect-key" || option == "--verify") {
      auto text = value();
      auto key = text ? parseHex(*text) : std::nullopt;
      if (!key) return std::nullopt;
      (option == "--verify" ? arguments.verifyKey : arguments.expectedKey) = *key;
    } else if (option == "--send-file" || option == "--save-dir" || option == "--save-cursor") {
      auto text = value();
      if (!text || text->empty()) return std::nullopt;
      if (option == "--send-file") {
        arguments.sendFiles.emplace_back(*text);
      } else {
        (option == "--save-dir" ? arguments.saveDirectory : arguments.saveCursor) = *text;
      }
    } else if (option == "--send-clipboard") {
      auto text = value();
      if (!text) return std::nullopt;
      arguments.sendClipboard = *text;
    } else if (option == "--type" || option == "--paste") {
      auto text = value();
      if (!text) return std::nullopt;
      using Kind = Arguments::Action::Kind;
      arguments.actions.push_back({option == "--type" ? Kind::type : Kind::paste, *text});
    } else if (option == "--click") {
      auto text = value();
      if (!text) return std::nullopt;
      int x = 0, y = 0;
      char tail = 0;
      if (std::sscanf(text->c_str(), "%d,%d%c", &x, &y, &tail) != 2 || x < 0 || y < 0 || x > 65535 ||
          y > 65535)
        return std::nullopt;
      arguments.actions.push_back({Arguments::Action::Kind::click, {}, x, y});
    } else if (option == "--scroll") {
      auto text = value();
      if (!text) return std::nullopt;
      char* end = nullptr;
      const long lines = std::strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || lines < -32768 || lines > 32767) return std::nullopt;
      arguments.actions.push_back({Arguments::Action::Kind::scroll, {}, 0, static_cast<int>(lines)});
    } else if (!haveEndpoint && !option.starts_with("--")) {
      auto endpoint = parseEndpoint(option);
      if (!endpoint) return std::nullopt;
      arguments.endpoint = *endpoint;
      haveEndpoint = true;
    } else {
      return std::nullopt;
    }
  }
  if (!haveEndpoint) return std::nullopt;
  return arguments;
}

// Called from several threads, so the mutex keeps lines whole. std::endl flushes each line, which
// lets a reader on a pipe see it at once. Some callers hold the Outcome mutex, so this function
// must not take that one.
void printLine(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

std::string chromaName(Chroma chroma) { return chroma == Chroma::yuv444 ? "4:4:4" : "4:2:0"; }

std::string figures(const StreamStatistics& s) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "Stats: " << s.fps << " fps, " << s.megabitsPerSecond
       << " Mbit/s, host " << s.hostKbps << " kbit/s, lost " << s.framesLost << ", recovered "
       << s.packetsRecovered;
  // Left out until there is a measurement, so that a missing value does not read as 0 ms.
  if (s.networkLatencyMs) line << ", latency " << *s.networkLatencyMs << " ms";
  if (s.roundTripMs) line << ", round trip " << *s.roundTripMs << " ms";
  return line.str();
}

// Where the session stands, shared by the client's queue, the decoder threads and main.
struct Outcome {
  // Guards all the fields below.
  std::mutex mutex;
  // Notified for a disconnect and an interrupt only; new frames and pictures do not wake main.
  std::condition_variable changed;
  // Not cleared when the session ends; endReason tells that, and main looks at both.
  bool connected = false;  // the host proved its key and the session runs
  std::optional<std::string> endReason;
  bool interrupted = false;
  PixelBufferRef latestPicture;
  // Frames count what arrived, pictures what was decoded, so pictures stays 0 without --save-png.
  std::uint64_t frames = 0;
  std::uint64_t pictures = 0;
};

// The code points of UTF-8 text (invalid sequences read as U+FFFD).
std::u32string codePoints(const std::string& text) {
  const std::string valid = utf8::decodeLossy(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < valid.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

// The keysym of a typed character: Latin-1 as it is, the rest as Unicode keysyms; a line
// break is Return and a tab is Tab. None for other control characters.
std::optional<std::uint32_t> keysymFor(char32_t c) {
  constexpr std::uint32_t returnKey = 0xFF0D, tabKey = 0xFF09, unicodeBase = 0x1000000;
  if (c == U'\n' || c == U'\r') return returnKey;
  if (c == U'\t') return tabKey;
  if (c < 0x20 || c == 0x7F) return std::nullopt;
  if (c < 0x100) return static_cast<std::uint32_t>(c);
  return unicodeBase + static_cast<std::uint32_t>(c);
}

// Sends the actions' input events; how many were numbered.
std::size_t sendActions(StreamClient& client, const std::vector<Arguments::Action>& actions) {
  using Kind = Arguments::Action::Kind;
  std::size_t sent = 0;
  for (const auto& action : actions) {
    switch (action.kind) {
      case Kind::type:
        for (char32_t c : codePoints(action.text)) {
          const auto keysym = keysymFor(c);
          if (!keysym) continue;
          client.send(InputEvent{InputEvent::Key{*keysym, true}});
          client.send(InputEvent{InputEvent::Key{*keysym, false}});
          sent += 2;
        }
        break;
      case Kind::click: {
        const auto x = static_cast<std::uint16_t>(action.x), y = static_cast<std::uint16_t>(action.y);
        client.send(InputEvent{InputEvent::Pointer{x, y, 0}});
        client.send(InputEvent{InputEvent::Pointer{x, y, InputEvent::primaryButton}});
        client.send(InputEvent{InputEvent::Pointer{x, y, 0}});
        sent += 3;
        break;
      }
      case Kind::scroll:
        client.send(InputEvent{InputEvent::Scroll{0, static_cast<std::int16_t>(action.y)}});
        ++sent;
        break;
      case Kind::paste:
        client.fill(client.reservePaste(), action.text);
        ++sent;
        break;
    }
  }
  return sent;
}

// Does the whole work of --verify without starting a session, and returns the exit status. It
// needs this device's own key, so an unreadable one fails before the host is asked.
int verify(const Arguments& arguments, const SecureStore& store) {
  auto identity = SecureStore(store).identity(SecureStore::clientIdentityAccount);
  if (!identity) {
    std::cerr << "The device key in " << store.directory() << " cannot be read\n";
    return failureStatus;
  }
  auto trusted = std::make_shared<SecureTrustStore>(std::string(SecureStore::trustedHostsAccount), store);
  const auto address = StreamClient::verifyHost(arguments.endpoint, *arguments.verifyKey,
                                                verifyTimeoutSeconds, *identity, trusted);
  if (!address) {
    printLine("Host not verified");
    return failureStatus;
  }
  // An empty address still means the host was verified; only the place is then left out.
  printLine("Host verified" + (address->empty() ? std::string() : " at " + *address));
  return EXIT_SUCCESS;
}

}  // namespace

void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the host sends, kept on this side; every step printed.
void watchTransfers(StreamClient& client, const std::filesystem::path& saveDirectory,
                    const std::optional<std::filesystem::path>& cursorDirectory) {
  client.onFileReceived = [saveDirectory](const std::filesystem::path& file, const std::string& name,
                                          std::uint32_t) {
    try {
      printLine("Saved file " + moveIntoFolder(file, saveDirectory, name).string());
    } catch (const TransferError& error) {
      printLine("Could not save " + name + ": " + error.what());
    }
  };
  client.onClipboard = [](const std::string& text) {
    printLine("Clipboard text of " + std::to_string(text.size()) + " bytes");
  };
  client.onClipboardImage = [saveDirectory](const Bytes& png) {
    const auto file =
        std::filesystem::temp_directory_path() / ("halvorn-clipboard-" + std::to_string(::getpid()));
    writeBytes(file, png);
    try {
      printLine("Saved clipboard image " + moveIntoFolder(file, saveDirectory, "Clipboard.png").string());
    } catch (const TransferError& error) {
      printLine(std::string("Could not save the clipboard image: ") + error.what());
    }
  };
  client.onTransferProgress = [](const FileTransfer::Progress& progress) {
    if (!progress.incoming && progress.bytes == progress.total) printLine("Sent " + progress.name);
  };
  client.onTransferFailed = [](const std::string& name, const std::string& reason,
                               std::optional<std::uint32_t>) {
    printLine("Transfer of " + name + " failed: " + reason);
  };
  if (!cursorDirectory) return;
  client.onCursorShape = [cursorDirectory](std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY,
                                           const Bytes& png) {
    std::error_code ignored;
    std::filesystem::create_directories(*cursorDirectory, ignored);
    const auto file = *cursorDirectory / ("cursor-" + std::to_string(id) + ".png");
    writeBytes(file, png);
    printLine("Cursor shape " + std::to_string(id) + " hot spot " + std::to_string(hotX) + "," +
              std::to_string(hotY) + " saved to " + file.string());
  };
}

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    printUsage();
    return usageStatus;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const SecureStore store =
      arguments->stateDirectory ? SecureStore(*arguments->stateDirectory) : SecureStore();
  if (arguments->verifyKey) return verify(*arguments, store);

  auto identity = SecureStore(store).identity(SecureStore::clientIdentityAccount);
  if (!identity) {
    std::cerr << "The device key in " << store.directory() << " cannot be read\n";
    return failureStatus;
  }

  StreamClient::Options options;
  options.endpoint = arguments->endpoint;
  options.supports444 = arguments->yuv444;
  options.maxKbps = arguments->maxKbps;
  options.identity = *identity;
  options.trustedHosts =
      std::make_shared<SecureTrustStore>(std::string(SecureStore::trustedHostsAccount), store);
  options.deviceName = arguments->name;
  options.hostLabel = arguments->endpoint.description();
  options.expectedHostKey = arguments->expectedKey;
  options.drawsCursor = arguments->saveCursor.has_value();
  options.screenWidth = arguments->screenWidth;
  options.screenHeight = arguments->screenHeight;

  auto outcome = std::make_shared<Outcome>();
  auto queue = std::make_shared<SerialQueue>("halvorn.stream.client");
  auto client = StreamClient::create(options, queue);
  const std::weak_ptr<StreamClient> weakClient = client;
  const bool decodes = arguments->savePng.has_value();

  std::shared_ptr<FrameDecoder> decoder;
  if (decodes) {
    decoder = FrameDecoder::make(true);
    decoder->onImage = [outcome, weakClient](PixelBufferRef picture, const EncodedFrame& frame) {
      {
        std::lock_guard lock(outcome->mutex);
        outcome->latestPicture = std::move(picture);
        if (outcome->pictures++ == 0) printLine("First picture decoded");
      }
      if (auto c = weakClient.lock()) c->confirmDecoded(frame);
    };
    decoder->onFailure = [decoder = std::weak_ptr<FrameDecoder>(decoder)](std::int32_t status) {
      printLine("Decoder failed (" + std::to_string(status) + "); waiting for a keyframe");
      if (auto d = decoder.lock()) d->reset();
    };
  }

  client->onHostReached = [](const std::optional<std::string>& address, bool keyMatches) {
    printLine("Host reached" + (address ? " at " + *address : std::string()) +
              (keyMatches ? "" : " (its key is not the expected one)"));
  };
  client->onPairingCode = [client = weakClient, yes = arguments->yes](const std::string& code) {
    printLine("Pairing code " + code);
    if (yes) {
      printLine("Codes confirmed");
      if (auto c = client.lock()) c->confirmPairing(true);
      return;
    }
    printLine("Does the host show the same code? [y/N]");
    std::thread([client] {
      std::string line;
      const bool same =
          std::getline(std::cin, line) && !line.empty() && (line.front() == 'y' || line.front() == 'Y');
      if (auto c = client.lock()) c->confirmPairing(same);
    }).detach();
  };
  client->onPairingFinished = [](bool paired) { printLine(paired ? "Paired" : "Pairing failed"); };
  client->onHostIdentity = [outcome, weakClient, files = arguments->sendFiles,
                            clip = arguments->sendClipboard](const Bytes& key) {
    printLine("Host key " + hexString(key));
    if (auto c = weakClient.lock()) {
      if (clip) c->sendClipboard(*clip);
      for (const auto& file : files) c->sendFile(file);
    }
    std::lock_guard lock(outcome->mutex);
    outcome->connected = true;
  };
  client->onConfig = [outcome, decoder](int width, int height, Chroma chroma) {
    printLine("Config " + std::to_string(width) + "x" + std::to_string(height) + " " + chromaName(chroma));
    if (decoder) decoder->reset();
  };
  client->onFrame = [outcome, decoder, weakClient](const EncodedFrame& frame) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->frames++ == 0) printLine("First frame " + std::to_string(frame.number));
    }
    if (decoder) {
      decoder->decode(frame);
    } else if (auto c = weakClient.lock()) {
      c->confirmDecoded(frame);
    }
  };
  if (arguments->stats) {
    client->onStatistics = [](const StreamStatistics& statistics) { printLine(figures(statistics)); };
  }
  client->onInputAvailability = [weakClient, actions = arguments->actions,
                                 sentInput = std::make_shared<bool>(false)](bool allowed) {
    printLine(allowed ? "Input allowed" : "Input not allowed");
    if (!allowed || actions.empty() || *sentInput) return;
    *sentInput = true;
    if (auto c = weakClient.lock())
      printLine("Input sent: " + std::to_string(sendActions(*c, actions)) + " events");
  };
  client->onDisplays = [](const std::vector<RemoteDisplay>& displays, std::uint32_t current) {
    printLine("Displays: " + std::to_string(displays.size()) + ", current " + std::to_string(current));
    for (const auto& display : displays) {
      printLine("Display " + std::to_string(display.id) + " " + std::to_string(display.width) + "x" +
                std::to_string(display.height) + " " + display.name);
    }
  };
  client->onHostInfo = [](const HostInfo& info) {
    printLine("Host info: " + std::to_string(info.macAddresses.size()) + " addresses" +
              (info.wakesForNetwork ? ", wakes for network" : "") + (info.privacy ? ", privacy" : "") +
              (info.pastes ? ", pastes" : ""));
  };
  if (arguments->commands) {
    // Commands come line by line; the reader ends with the process.
    std::thread([weakClient] {
      std::string line;
      while (std::getline(std::cin, line)) {
        unsigned long id = 0;
        if (std::sscanf(line.c_str(), "select %lu", &id) == 1 && id <= 0xFFFFFFFFul) {
          if (auto c = weakClient.lock()) c->selectDisplay(static_cast<std::uint32_t>(id));
        }
      }
    }).detach();
  }
  client->onStall = [] { printLine("Stream stalled"); };
  watchTransfers(*client, arguments->saveDirectory.value_or(downloadsDirectory()), arguments->saveCursor);
  client->onDisconnect = [outcome](const std::string& reason) {
    printLine("Disconnected: " + reason);
    std::lock_guard lock(outcome->mutex);
    outcome->endReason = reason;
    outcome->changed.notify_all();
  };

  // The main thread waits for the end; a signal thread turns an interrupt into one.
  std::thread([outcome, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    std::lock_guard lock(outcome->mutex);
    outcome->interrupted = true;
    outcome->changed.notify_all();
  }).detach();

  printLine("Connecting to " + arguments->endpoint.description());
  client->start();

  bool ok = false;
  PixelBufferRef picture;
  {
    std::unique_lock lock(outcome->mutex);
    auto done = [&] { return outcome->endReason || outcome->interrupted; };
    if (arguments->seconds) {
      outcome->changed.wait_for(lock, std::chrono::duration<double>(*arguments->seconds), done);
    } else {
      outcome->changed.wait(lock, done);
    }
    ok = !outcome->endReason && outcome->connected;
    picture = outcome->latestPicture;
    printLine("Frames " + std::to_string(outcome->frames) + ", pictures " +
              std::to_string(outcome->pictures));
  }
  client->stop();
  queue->runSync([] {});

  if (arguments->savePng) {
    if (!picture) {
      printLine("No picture to save");
      ok = false;
    } else if (!testing::PngFile::write(*picture, *arguments->savePng)) {
      printLine("Could not write " + *arguments->savePng);
      ok = false;
    } else {
      printLine("Saved " + std::to_string(picture->width()) + "x" + std::to_string(picture->height()) +
                " picture to " + *arguments->savePng);
    }
  }
  std::fflush(stdout);
  // A confirmation prompt may still be reading standard input.
  std::_Exit(ok ? EXIT_SUCCESS : failureStatus);
}
