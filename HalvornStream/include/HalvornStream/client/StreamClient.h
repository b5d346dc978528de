#pragma once
// The device's end of the stream protocol: one client talks to one host over one connected
// UDP flow. It sends `connect`, derives the session keys from the host's `hostHello`, checks
// the host's key, pairs with an untrusted host (commitment check, six-digit code, the user's
// confirmation), then exchanges sealed stream messages and hands what the host sends to the
// device application's callbacks.
//
// All state lives on the client's queue ("halvorn.stream.client" unless one is given); every
// public operation hops there and every callback runs there. Set the callbacks before
// `start`. A client runs one session: a second `start`, or a start after the end, is refused.
// The end of a session is reported once, through `onDisconnect`, except after `stop`.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"
#include "HalvornStream/base/Queue.h"
#include "HalvornStream/client/ClientReception.h"
#include "HalvornStream/client/ClientVideo.h"
#include "HalvornStream/net/UdpClientSocket.h"
#include "HalvornStream/net/UdpEndpoint.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/PairingCode.h"
#include "HalvornStream/security/PeerTrustStore.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/transfer/ClipboardTransfer.h"
#include "HalvornStream/transfer/CursorShapes.h"
#include "HalvornStream/transfer/FileTransfer.h"
#include "HalvornStream/wire/EncodedFrame.h"
#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

struct StreamClientProbe;

class StreamClient final : public std::enable_shared_from_this<StreamClient> {
 public:
  struct Options {
    UdpEndpoint endpoint;
    bool supports444 = false;
    std::uint32_t maxKbps = 0;
    // Nothing: the identity under the secure-store account "identity", created on first use.
    std::optional<DeviceIdentity> identity;
    // Nothing: the trust list under the secure-store account "trusted-hosts".
    std::shared_ptr<PeerTrustStore> trustedHosts;
    std::string deviceName;
    std::string hostLabel;  // the name under which a newly paired host is stored
    int screenWidth = 0;    // clamped to 0...65535
    int screenHeight = 0;
    std::optional<Bytes> expectedHostKey;
    bool drawsCursor = false;
    bool probeOnly = false;  // only prove the host's identity, never stream
    bool highRefresh = false;
    std::optional<std::uint16_t> localPort;  // bind 0.0.0.0:port with address reuse
    bool mayPairAgain = false;               // a host whose key differs from the expected one may be paired
    // Where incoming transfers are written until they are whole; the engine's private cache
    // folder when empty.
    std::filesystem::path transferFolder;
  };

  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };

  // The texts with which a session ends.
  static const std::string sessionEndedMessage;        // "the computer ended the session"
  static const std::string codesMismatchMessage;       // the user said the codes differ
  static const std::string verificationFailedMessage;  // the reveal broke its commitment
  static const std::string pairingDeclinedMessage;     // the host declined
  static const std::string notRespondingMessage;
  static const std::string notExpectedMacMessage;
  static const std::string sharingOffMessage;
  static const std::string sessionClosedMessage;  // after `stop`, for transfers only
  static const std::string notConnectedMessage;   // a file offered before the session is ready
  static constexpr const char* clipboardImageName = "Immagine.png";
  static constexpr HostTime transferTickInterval = millisecondsToHostTime(10);
  // True for the three texts of a failed pairing.
  static bool isPairingFailure(const std::string& reason);

  // Sends nothing until `start`. `queue` defaults to a serial queue of the client's own.
  // Throws std::runtime_error when no identity was given and the stored one cannot be read
  // (a new key would orphan every host that trusts the old one).
  static std::shared_ptr<StreamClient> create(Options options, std::shared_ptr<Queue> queue = nullptr);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Asks the host at `endpoint`, in probe mode, to prove `hostKey`; blocks the caller until the
  // answer or `timeoutSeconds`. The address at which the host was reached (empty when none was
  // known), or nothing when it could not be verified in time. Never call it from `queue`.
  static std::optional<std::string> verifyHost(const UdpEndpoint& endpoint, const Bytes& hostKey,
                                               double timeoutSeconds,
                                               std::optional<DeviceIdentity> identity = std::nullopt,
                                               std::shared_ptr<PeerTrustStore> trustedHosts = nullptr,
                                               std::shared_ptr<Queue> queue = nullptr);

  void start();
  void stop();
  // The user's answer after comparing the codes on both screens.
  void confirmPairing(bool codesMatch);

  void selectDisplay(std::uint32_t id);
  void setScreenSize(int width, int height);
  void setPrivacy(bool enabled);
  void setAudioEnabled(bool enabled);
  void track(StreamMessage::TrackedArea areas);
  void fitFrontWindow();
  // Clipboard text for the host, sent while ready and repeated until acknowledged; dropped
  // outside ready.
  void sendClipboard(std::string text);

  // Input. Each event is numbered at once, on the caller's thread, kept until the host
  // acknowledges it and sent again on every tick; numbers wrap at 2^32.
  struct PasteReservation {
    std::uint32_t sequence = 0;
  };
  // Any thread; the event's number.
  std::uint32_t send(const InputEvent& event);
  // Holds a paste's place in the input order until `fill` or `cancel`, or for
  // `reservationLifetime`; the events behind it wait. Any thread.
  PasteReservation reservePaste();
  // Sends the text as clipboard pieces, then the paste naming it; nothing for a reservation
  // already filled, cancelled or expired. Outside ready the paste goes out empty.
  void fill(PasteReservation reservation, std::string text);
  // Sends the PNG as a clipboard-image transfer, then the paste naming it.
  void fill(PasteReservation reservation, Bytes imagePNG);
  void cancel(PasteReservation reservation);
  // Whether the host said it applies pastes. Any thread.
  bool hostPastes() const;

  // For a reference frame the device has decoded: tells the host it may code against it.
  void confirmDecoded(const EncodedFrame& frame);
  void restart(bool supports444);
  // Only while the session is ready; an image offered earlier is dropped, a file reports
  // "not connected" through `onTransferFailed`.
  void sendClipboardImage(Bytes png);
  void sendFile(std::filesystem::path file, std::optional<std::string> name = std::nullopt,
                bool deleteWhenDone = false);
  // In any phase.
  void cancelTransfer(std::uint32_t id);
  // Asks the host for a shape again, even one held already; rationed like the cursor's own asks.
  void requestCursorShape(std::uint32_t id);
  // A time on this device's host clock as the same instant on the host's clock; nothing
  // while no clock offset is known or when it does not fit. Any thread.
  std::optional<std::uint64_t> hostTimeForLocal(std::uint64_t local) const;

  std::function<void(int width, int height, Chroma chroma)> onConfig;
  std::function<void(const EncodedFrame&)> onFrame;
  std::function<void(const StreamStatistics&)> onStatistics;
  std::function<void(const std::string& reason)> onDisconnect;
  std::function<void(bool inputAllowed)> onInputAvailability;
  std::function<void(const std::optional<std::string>& address, bool keyMatches)> onHostReached;
  std::function<void(const std::string& code)> onPairingCode;
  std::function<void(const Bytes& hostKey)> onHostIdentity;
  std::function<void(bool paired)> onPairingFinished;
  std::function<void(const std::vector<RemoteDisplay>& displays, std::uint32_t current)> onDisplays;
  std::function<void(std::uint32_t sequence, const Bytes& packet)> onAudio;
  std::function<void(std::uint32_t id, std::uint16_t x, std::uint16_t y, bool visible,
                     std::optional<std::uint32_t> inputApplied)>
      onCursor;
  std::function<void(StreamMessage::TrackedArea kind, const std::optional<Rect>& rect)> onArea;
  std::function<void(std::uint32_t id, std::uint16_t hotX, std::uint16_t hotY, const Bytes& png)>
      onCursorShape;
  // Clipboard text from the host, whole.
  std::function<void(const std::string& text)> onClipboard;
  std::function<void(const Bytes& png)> onClipboardImage;
  // The file lies in the transfer folder and is the application's from now on.
  std::function<void(const std::filesystem::path& file, const std::string& name, std::uint32_t id)>
      onFileReceived;
  std::function<void(const FileTransfer::Progress& progress)> onTransferProgress;
  std::function<void(const std::string& name, const std::string& reason, std::optional<std::uint32_t> id)>
      onTransferFailed;
  std::function<void(const HostInfo&)> onHostInfo;
  std::function<void()> onStall;

  Queue& queue() const { return *queue_; }

  // Timing of the session, in host-clock nanoseconds.
  static constexpr HostTime tickInterval = millisecondsToHostTime(100);
  static constexpr HostTime handshakeResendInterval = millisecondsToHostTime(300);
  static constexpr HostTime handshakeSilenceLimit = secondsToHostTime(5.0);
  static constexpr HostTime sessionSilenceLimit = secondsToHostTime(15.0);
  static constexpr HostTime stallSilence = millisecondsToHostTime(1200);
  static constexpr HostTime sleepGap = secondsToHostTime(2.0);
  static constexpr HostTime trackRepeatInterval = secondsToHostTime(1.0);
  static constexpr std::size_t maxPendingInput = 4096;
  static constexpr std::size_t eventsPerInput = 48;  // far inside one datagram
  static constexpr HostTime reservationLifetime = secondsToHostTime(5.0);
  static constexpr int ticksPerClipboardResend = 3;

 private:
  friend struct StreamClientProbe;
  enum class Phase { connecting, pairing, ready };

  StreamClient(Options options, std::shared_ptr<Queue> queue);

  template <typename Operation>
  void onQueue(Operation operation);

  void startOnQueue();
  void stopOnQueue();
  void sendEnvelope(const Envelope& envelope);
  void sendMessage(const StreamMessage& message);
  void sendMessages(const std::vector<StreamMessage>& messages);
  void sendConnect();
  void receive(ByteView datagram);
  void handleHostHello(const Envelope::HostHello& hello);
  void handlePairingReveal(const Envelope::PairingReveal& reveal);
  void handleRefused(const Envelope::Refused& refused);
  void handleSealed(const Envelope::Sealed& sealed);
  void handleMessage(const StreamMessage& message);
  void handleCursor(const StreamMessage::Cursor& cursor);
  void handlePairingResult(bool approved);
  void finishPairing();
  void endSession(const std::string& reason);
  void failed(const std::string& description);
  void tick();
  void sessionTick(HostTime now);
  void sendHello();
  void heardFromHost();
  void endVideo();
  std::shared_ptr<ClientVideo> makeVideo();
  void installTransferHooks();
  void transferFinished(const FileTransfer::Outcome& outcome);
  void ensureTransfersTicking();
  void transfersTick();
  void handleClipboard(const StreamMessage::Clipboard& piece);
  void enqueueInput(std::uint32_t number, InputEvent event);
  void reserveOnQueue(std::uint32_t number);
  // Nothing (a cancel), clipboard text or a PNG.
  using PasteFill = std::variant<std::monostate, std::string, Bytes>;
  void fillPaste(std::uint32_t number, PasteFill content);
  void flushInput();
  void inputAcknowledged(std::uint32_t ack);

  const Options options_;
  const DeviceIdentity identity_;
  const std::shared_ptr<Queue> queue_;
  const crypto::KeyPair ephemeral_;
  const PairingCode::Nonce clientNonce_;

  std::unique_ptr<UdpClientSocket> connection_;
  bool started_ = false;
  Phase phase_ = Phase::connecting;
  bool running_ = false;
  std::unique_ptr<SecureChannel> channel_;
  std::optional<Bytes> hostStatic_;
  std::optional<crypto::Digest> transcript_;
  std::optional<crypto::Digest> commitment_;
  bool pairingCodeShown_ = false;
  bool hostApproved_ = false;
  std::optional<bool> localConfirmed_;
  bool identityConfirmed_ = false;
  std::optional<HostTime> lastHandshakeSend_;
  HostTime lastTick_;
  HostTime lastHostMessage_;
  bool stalled_ = false;

  // Session state.
  std::uint16_t screenWidth_;
  std::uint16_t screenHeight_;
  bool supports444_;
  bool audioEnabled_ = false;
  std::optional<bool> privacy_;
  std::optional<std::uint32_t> lastCursorSerial_;
  std::optional<bool> inputAllowed_;
  StreamMessage::TrackedArea trackedAreas_{};
  std::optional<HostTime> lastTrackRequest_;
  // Frames, repair requests, reports and statistics.
  std::shared_ptr<ClientVideo> video_;
  bool deliveredAnyFrame_ = false;

  // Input numbering (any thread, under the lock) and what waits for the host's acknowledgement.
  mutable std::mutex inputNumbering_;
  std::uint32_t nextInputSequence_ = 1;
  bool pasteSupport_ = false;
  struct PendingInput {
    std::uint32_t sequence;
    InputEvent event;
  };
  std::deque<PendingInput> pendingInput_;
  std::map<std::uint32_t, HostTime> unfilledPastes_;
  std::uint64_t sessionTicks_ = 0;
  // Clipboard (both directions), transfers and cursor shapes.
  ClipboardTransfer clipboard_;
  std::unique_ptr<FileTransfer> transfers_;
  bool transfersTicking_ = false;
  CursorShapes::Assembler cursorShapes_;
};

template <typename Operation>
void StreamClient::onQueue(Operation operation) {
  queue_->post([weak = weak_from_this(), operation = std::move(operation)]() mutable {
    if (auto self = weak.lock()) operation(*self);
  });
}

}  // namespace halvorn
