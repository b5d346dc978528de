#pragma once
// The host end of the stream protocol. It listens on one UDP port and announces it, admits at
// most `maxConnections` flows, answers handshakes, pairs new devices through the application's
// decision callback, opens sealed datagrams and hands the messages of authorized connections
// to the dispatcher; it keeps at most one active client and says goodbye to it.
//
// All state lives on the host queue; every public operation hops onto it unless it says
// otherwise, and every timer, hook and handler holds the server weakly.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HalvornHostKit/internet/InternetAccess.h"
#include "HalvornHostKit/server/HostServices.h"
#include "HalvornHostKit/server/PaceBucket.h"
#include "HalvornHostKit/server/PeerSession.h"
#include "HalvornHostKit/server/RateController.h"
#include "HalvornHostKit/server/RefillBudget.h"
#include "HalvornHostKit/server/RetransmitRequests.h"
#include "HalvornHostKit/server/ScalePolicy.h"
#include "HalvornHostKit/server/SendHistory.h"
#include "HalvornHostKit/server/StatisticsWindow.h"
#include "HalvornStream/media/OpusEncoder.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/PeerTrustStore.h"
#include "HalvornStream/transfer/ClipboardTransfer.h"
#include "HalvornStream/transfer/FileTransfer.h"
#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

struct HostServerProbe;

class HostServer final : public std::enable_shared_from_this<HostServer> {
 public:
  // The lowest bit rate streamed at or asked for, and where a new client starts (kbit/s).
  static constexpr int minimumKbps = 1000;
  static constexpr int startKbps = 3000;

  static constexpr std::size_t maxConnections = 16;
  static constexpr int maxHandshakeBudget = 20;
  static constexpr int handshakeRefillPerTick = 2;
  // Each source address has a budget of its own beside the server's, so that one source
  // (through any number of ports) cannot spend the handshakes of everyone else.
  static constexpr int sourceHandshakeBudget = 4;
  static constexpr HostTime sourceHandshakeInterval = millisecondsToHostTime(250);
  // Flows announced by the transport whose first datagram has not been read yet.
  static constexpr std::size_t maxArrivingFlows = 64;
  static constexpr HostTime tickInterval = millisecondsToHostTime(100);
  static constexpr int ticksPerPrune = 10;

  static constexpr HostTime handshakeLifetime = secondsToHostTime(30);
  static constexpr HostTime pairingPromptLifetime = secondsToHostTime(180);
  static constexpr HostTime proofAfterDecision = secondsToHostTime(120);
  static constexpr HostTime idleLimit = secondsToHostTime(20);
  static constexpr HostTime idleLimitWhilePairing = secondsToHostTime(90);

  // Probes sent towards a device away from home, at these delays after the punch.
  static constexpr std::array<HostTime, 4> punchDelays = {
      0, millisecondsToHostTime(150), millisecondsToHostTime(400), millisecondsToHostTime(1000)};
  static constexpr int byeRepeats = 3;

  // The client's ceiling is held within these bounds (kbit/s).
  static constexpr int largestKbps = 80000;
  static constexpr int defaultMaxKbps = 60000;
  static constexpr int audioBitRate = 128'000;
  // Silence from the active client first pauses the stream, then ends it.
  static constexpr HostTime pauseAfterSilence = secondsToHostTime(1);
  static constexpr HostTime stopAfterSilence = secondsToHostTime(15);
  static constexpr HostTime trackingLifetime = secondsToHostTime(3);
  // A still screen is encoded again this often after its last change, this long after it.
  static constexpr int stillRefinements = 3;
  static constexpr HostTime stillAfter = millisecondsToHostTime(150);
  // A kept encoder is asked for a keyframe when the last one is older than this.
  static constexpr HostTime keyframeAge = secondsToHostTime(1);
  // The pace timer's leeway; the pacer compacts its queue only past this many sent entries.
  static constexpr HostTime paceLeeway = 100'000;
  static constexpr std::size_t paceCompactAfter = 256;
  // Retransmissions may send 35 % of the bit rate per second, up to half a second's worth.
  static constexpr int retransmitSharePerMille = 35;
  static constexpr HostTime statisticsWindow = secondsToHostTime(1);
  static constexpr std::uint32_t virtualExtendedSelection = 0xFFFFFF01;
  static constexpr std::uint32_t virtualMirroredSelection = 0xFFFFFF02;

  // Clipboard contents from the device that a paste may name: the newest 8, and no more than
  // 96 MiB together.
  static constexpr std::size_t maxPasteContents = 8;
  static constexpr std::size_t maxPasteBytes = 100'663'296;
  // A paste waits this long for its content; later input waits this long after the paste chord,
  // or this long for a clipboard write that never completes.
  static constexpr HostTime pasteContentWait = secondsToHostTime(5);
  static constexpr HostTime pasteLanding = millisecondsToHostTime(300);
  static constexpr HostTime pasteWriteLimit = secondsToHostTime(2);

  using ConnectionId = std::uint64_t;
  using PairingReply = std::function<void(bool allowed)>;

  // One second of the stream, as the application shows it.
  struct Statistics {
    double fps = 0;
    int kbps = 0;
    double sentMbps = 0;
    std::uint32_t lostFrames = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t refinements = 0;
    Chroma chroma = Chroma::yuv420;
    int width = 0;
    int height = 0;
    std::uint64_t retransmitted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t refreshes = 0;
    std::optional<double> captureMs;
    std::optional<double> encodeMs;
    std::optional<double> pacingMs;
    int bands = 0;
  };

  // Device content for the desktop clipboard.
  struct PasteboardContent {
    struct Text {
      std::string text;
      bool operator==(const Text&) const = default;
    };
    struct Image {
      Bytes png;
      bool operator==(const Image&) const = default;
    };
    std::variant<Text, Image> value;
    // The UTF-8 length of a text, the byte count of an image.
    std::size_t size() const;
    bool operator==(const PasteboardContent&) const = default;
  };

  // Without an identity, the one stored under "host-identity" (created on first use; throws
  // when a stored one cannot be read); without a trust store, the stored list
  // "trusted-clients". Opens no socket, arms no timer.
  static std::shared_ptr<HostServer> make(std::optional<DeviceIdentity> identity,
                                          std::shared_ptr<PeerTrustStore> trustedClients,
                                          HostServices services);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Callbacks; set once after construction, before `start`. They run on the host queue
  // unless noted.
  std::function<void(const std::string& line)> onLog;  // the caller's thread for `start`'s line
  std::function<void(const std::optional<std::string>& host)> onClientChanged;
  // Asks the user to allow a device; `reply` may be called on any thread, once counts.
  std::function<void(const std::string& name, const std::string& code, PairingReply reply)> onPairingRequest;
  std::function<void()> onTrustChanged;
  std::function<void()> onPairingCancelled;
  std::function<void(const Statistics& statistics)> onStatistics;
  // The device asked to hide (true) or show (false) the desktop.
  std::function<void(bool hidden)> onPrivacyChanged;
  // Device content was handed to the clipboard writer or held back for it.
  std::function<void(const std::string& text)> onClipboard;
  std::function<void(const Bytes& png)> onClipboardImage;
  // Puts device content on the desktop clipboard, synchronously, on the main thread
  // (`HostServices::mainThread`). Without it (or without a main thread) pastes are skipped.
  std::function<void(const PasteboardContent& content)> pasteboardWriter;
  // A received file now lies in its final place.
  std::function<void(const std::filesystem::path& file)> onFileReceived;
  std::function<void(const FileTransfer::Progress& progress)> onTransferProgress;
  // A transfer failed or did not start (then without an id).
  std::function<void(const std::string& name, const std::string& reason, std::optional<std::uint32_t> id)>
      onTransferFailed;
  // When false the pacer sends every queued packet at once (the tokens are still counted).
  // Set before `start`.
  bool pacesVideo = true;

  // Opens the port and announces `name`; throws the transport's error and changes nothing
  // when the port cannot be opened. Runs on the caller's thread with one synchronous hop, so a
  // `stop` posted before finishes first. Not from the host queue.
  void start(std::uint16_t port, const std::string& name);
  void stop();
  void disconnectClient();
  void removeTrustedClient(Bytes publicKey);
  // Opens a path towards a device away from home: admits a flow to `host` and `port` and sends
  // it four one-byte probes. Any thread.
  void punch(std::string host, std::uint16_t port);

  // Reachability from the internet (HostServerInternet.cpp). The store, or none, is read by the
  // next `start`, which then runs an internet access service until `stop`; `internet` gives
  // that service's settings (STUN servers, queues, router), the server supplies its port,
  // store, identity, trust store and hooks. Any thread.
  void setRendezvous(std::shared_ptr<RendezvousStore> store, InternetAccess::Config internet = {});
  // A knock that appeared in the store; nothing without a running service. The caller's thread.
  void knocked(const std::string& recordName);
  // Releases the router's port mapping at termination and returns when done. Not from the
  // host queue.
  void closeRouterPort();

  // To the active client, when there is one and it is authorized; otherwise nothing happens
  // (and a file reports "no device connected" through `onTransferFailed`).
  void sendClipboard(std::string text);
  void sendClipboardImage(Bytes png);
  void sendFile(std::filesystem::path file);

  // Cursor shapes on request: a burst of this many bytes, refilled on every tick.
  static constexpr std::int64_t cursorBudgetLimit = 80'000;
  static constexpr std::int64_t cursorBudgetRefill = 8'000;
  static constexpr std::int64_t cursorPieceCost = 1200;
  static constexpr HostTime cursorResendInterval = millisecondsToHostTime(300);
  static constexpr HostTime cursorRepeatInterval = millisecondsToHostTime(500);
  // A cursor this close to the last pointer event, or that long after it, has caught up with it.
  static constexpr int pointerReachedPixels = 3;
  static constexpr HostTime pointerTravelLimit = millisecondsToHostTime(300);
  static constexpr std::size_t maxCursorShapes = 64;
  static constexpr std::size_t maxCursorRequests = 256;
  static constexpr HostTime transferTickInterval = millisecondsToHostTime(10);
  static constexpr int ticksPerClipboardResend = 3;
  static constexpr const char* clipboardImageName = "Immagine.png";

  const std::shared_ptr<PeerTrustStore>& trustedClients() const { return trustedClients_; }
  const DeviceIdentity& identity() const { return identity_; }
  Queue& queue() const { return *services_.queue; }

 private:
  friend struct HostServerProbe;

  struct PendingPairing {
    crypto::Digest transcript;
    ConnectionId connection;
    std::uint64_t generation;
  };
  struct ActiveClient {
    ConnectionId id;
    std::shared_ptr<DatagramFlow> flow;
  };

  HostServer(DeviceIdentity identity, std::shared_ptr<PeerTrustStore> trustedClients, HostServices services);
  HostTime now() const { return clock_->now(); }
  void log(const std::string& line) const;

  // Start and stop (HostServer.cpp).
  void stopAccepting();
  void scheduleTick();
  void housekeepingTick();
  void refreshNetworkInfo();

  // Internet access (HostServerInternet.cpp), on the host queue.
  void startInternet();
  void stopInternet();
  void republishInternet();
  std::shared_ptr<InternetAccess> internetService() const;

  // Admission, handshake and pairing (HostServerAdmission.cpp).
  // A flow the transport announced: it is admitted only once a datagram of it is an envelope.
  void accept(const std::shared_ptr<DatagramFlow>& flow);
  void arrive(const DatagramFlow* key, ByteView datagram);
  // Takes a slot for the flow (evicting if the table is full); none when it was turned away.
  std::optional<ConnectionId> admit(const std::shared_ptr<DatagramFlow>& flow);
  std::optional<ConnectionId> evictionVictim() const;
  bool takeHandshakeBudget(ConnectionId id);
  void pruneSourceBudgets();
  void receive(ConnectionId id, ByteView datagram);
  void handleEnvelope(const Envelope& envelope, ConnectionId id);
  void handleConnect(const Envelope::Connect& connect, ConnectionId id);
  void handlePairingNonce(const Envelope::PairingNonce& nonce, ConnectionId id);
  void handleSealed(const Envelope::Sealed& sealed, ConnectionId id);
  void promoteCandidate(ConnectionId id);
  void beginPairing(ConnectionId id, const std::shared_ptr<PeerSession>& session);
  void pairingDecided(const crypto::Digest& transcript, std::uint64_t generation, bool allowed);
  void completePairing(const PeerSession& session);
  void forgetPendingPairing(bool notify);
  void closeConnection(ConnectionId id);
  void forgetConnection(ConnectionId id);
  void pruneIdleConnections();
  void punchOnQueue(const std::string& host, std::uint16_t port);
  void removeTrustedClientOnQueue(const Bytes& publicKey);
  bool isOnLocalNetwork(ConnectionId id) const;
  std::shared_ptr<PeerSession> session(ConnectionId id) const;

  // Active client and dispatch (HostServerDispatch.cpp).
  void handleMessage(const StreamMessage& message, ConnectionId id);
  void handleHello(const StreamMessage::Hello& hello, ConnectionId id);
  void becomeActiveClient(ConnectionId id, const std::shared_ptr<DatagramFlow>& target);
  void handleClientReport(const StreamMessage::Report& report);
  void handleSelectDisplay(std::uint32_t id);
  void handlePrivacy(bool enabled);
  void handleTrack(StreamMessage::TrackedArea areas);
  void handleFitFrontWindow();
  void stopStreaming(const std::string& reason);
  bool isActiveClient(ConnectionId id) const { return client_ && client_->id == id; }
  // "iPhone" when the active client's name says so (in any case), else "iPad"; names the
  // client's virtual displays.
  std::string clientDeviceKind() const;
  bool isAuthorized(ConnectionId id) const;
  void installCaptureHooks();
  void handleCapturedFrame(PixelBufferRef buffer, HostTime captureTime);
  void handleCapturedAudio(const std::vector<float>& left, const std::vector<float>& right);
  void captureStopped(const std::string& error);
  void sendArea(StreamMessage::TrackedArea kind, std::optional<AreaTracking::Rect> rect);
  bool capturerStandsIn() const;
  bool inputAllowed() const;

  // Input (HostServerInput.cpp).
  void handleInput(std::uint32_t firstSequence, const std::vector<InputEvent>& events, ConnectionId id);
  enum class PasteStep { applied, skipped, waiting };
  PasteStep handlePasteEvent(const InputEvent::Paste& paste, std::uint32_t number);

  // Paste and clipboard content from the device (HostServerPaste.cpp).
  void handleClipboardPiece(const StreamMessage::Clipboard& piece, ConnectionId id);
  void pasteReceived(PasteboardContent content, InputEvent::PasteSource source, std::uint32_t id);
  void beginPaste(const PasteboardContent& content);
  void schedulePasteboardWrite(PasteboardContent content, std::function<void()> completion);
  void pasteWritten(std::uint32_t token);
  bool pasteSettled();
  void resetPasteState();
  bool writesPasteboard() const { return pasteboardWriter && services_.mainThread; }

  // Capture and encoder (HostServerCapture.cpp).
  void chainCaptureTask(Task task);
  // The queue of the capture tasks, made on first use; slow reads of the system run there too.
  Queue& taskQueue();
  void startCapture(Chroma chroma, std::uint64_t generation);
  void captureStarted(std::uint64_t generation, Chroma chroma, bool drawsCursor);
  void restartCapture();
  bool configureEncoder(Chroma chroma);
  bool sendLatestFrame(const PixelBufferRef& buffer, HostTime captureTime);
  void frameEncoded(EncodedFrame frame);
  void frameDropped();
  void sendEncodedFrame(const EncodedFrame& frame);
  void sendLatestPicture();

  // Displays, the client's virtual display and the host information (HostServerDisplays.cpp).
  // The display to capture for a selection: the physical display itself, or the client's
  // virtual display made or reused; none for the main display. Main thread.
  std::optional<std::uint32_t> createClientDisplay(std::optional<std::uint32_t> selection, int width,
                                                   int height, const std::string& deviceKind, int frameRate);
  void releaseVirtualScreen();
  void releaseVirtualScreenAfterStop();
  void retireLeftoverScreens(const std::shared_ptr<VirtualScreenHandle>& handle, int retries);
  // Runs `work` on the main thread and waits for it; on the calling thread without one.
  void onMainThread(const std::function<void()>& work);
  // The capture task's display step: the client's display made or reused on the main thread,
  // the capturer told the client's screen. False when the stream ended meanwhile.
  bool prepareCaptureDisplay(std::uint64_t generation, std::optional<std::uint32_t>& display,
                             bool& drawsCursor);
  // Runs where the virtual displays live: the main thread, else the capture chain.
  void postToMainThread(Task task);
  void sendDisplayList();
  void sendHostInfo();
  std::uint32_t currentSelection() const;
  // Restarts the capture when its display went away (unplugged, turned off), which the
  // capture itself does not notice; the start then falls back to the main display.
  void checkCapturedDisplay();

  // Pacing and retransmission (HostServerPacing.cpp).
  std::optional<std::uint32_t> encoderKbps() const;
  double refillPaceTokens(HostTime at);
  void drainPaceQueue();
  void sendPacedPackets(ConnectionId id, HostTime at);
  void handleRetransmit(std::uint32_t frame, const std::vector<std::uint16_t>& indices, ConnectionId id);
  void serviceRetransmits(ConnectionId id);
  void refillRetransmitBudget();
  // A packet as a sealed `video` datagram for the connection, or none.
  std::optional<Bytes> sealedVideo(const VideoPacket& packet, ConnectionId id);

  // Rate, resolution, frame rate and statistics (HostServerControl.cpp).
  void handleReport(const StreamMessage::Report& report);
  void setBitrate(std::uint32_t kbps);
  void adaptResolution();
  void applyScale(double scale, std::uint64_t generation, int kbps);
  void reconcileEncoderSize();
  void setClientFrameRate(int fps);
  void checkLiveness();
  void reportStatistics();

  // Clipboard text, clipboard images and files (HostServerTransfers.cpp).
  void installTransferHooks();
  void handleTransferMessage(const StreamMessage& message);
  void handleClipboardAck(std::uint32_t transfer);
  void tickTransfers();
  void transferFinished(const FileTransfer::Outcome& outcome);
  void receiveFile(const FileTransfer::Received& received);
  void endTransfers(const std::string& reason);
  void resendClipboard();
  bool hasAuthorizedClient() const;

  // The cursor for a client that draws it (HostServerCursor.cpp).
  void startCursorMonitor(bool on);
  void cursorShapeChanged(const CursorMonitoring::Shape& shape, std::vector<StreamMessage> pieces);
  void cursorMoved(std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside);
  void handleCursorRequest(std::uint32_t id);
  void refillCursorBudget();

  // Sending path (HostServerSending.cpp).
  void sendEnvelope(const Envelope& envelope, ConnectionId id);
  void send(const StreamMessage& message, ConnectionId id);
  void sendMessages(const std::vector<StreamMessage>& messages, ConnectionId id);
  void disconnectWithReason(const std::string& reason);
  std::optional<Bytes> sealedDatagram(const StreamMessage& message, ConnectionId id);
  std::shared_ptr<DatagramFlow> flow(ConnectionId id) const;

  HostServices services_;
  const Clock* clock_;
  const DeviceIdentity identity_;
  const crypto::Key32 hostPublic_;
  const std::shared_ptr<PeerTrustStore> trustedClients_;

  // Listening.
  std::unique_ptr<DatagramTransport> listener_;
  std::unique_ptr<ServiceAdvertiser> advertisement_;
  std::uint16_t listeningPort_ = 5960;
  bool accepting_ = false;
  bool tickScheduled_ = false;
  bool hooksInstalled_ = false;
  std::uint64_t ticks_ = 0;
  std::uint64_t serverGeneration_ = 0;
  // The machine's facts for waking it over the network, read afresh at every start.
  std::vector<Bytes> hardwareAddresses_;
  bool wakesForNetwork_ = false;

  // Connections, keyed by the id given at admission.
  ConnectionId nextConnectionId_ = 1;
  std::map<ConnectionId, std::shared_ptr<DatagramFlow>> connections_;
  std::map<ConnectionId, HostTime> lastHeard_;
  std::map<ConnectionId, std::shared_ptr<PeerSession>> sessions_;
  // A new handshake on a connection whose session is authorized and proven: it replaces that
  // session only once one of its own sealed datagrams opens, so a cleartext connect from the
  // same address cannot end a working session.
  std::map<ConnectionId, std::shared_ptr<PeerSession>> candidates_;
  std::optional<PendingPairing> pendingPairing_;
  int handshakeBudget_ = maxHandshakeBudget;
  // Budgets by source address (printable, without port); full ones are dropped once a second.
  std::map<std::string, RefillBudget> sourceBudgets_;
  std::map<const DatagramFlow*, std::shared_ptr<DatagramFlow>> arriving_;

  // The active client: its connection may already be forgotten, then nothing reaches it.
  std::optional<ActiveClient> client_;
  std::optional<HostTime> lastReport_;

  // What the active client asked for in its hello and since.
  struct ScreenSize {
    int width = 0;
    int height = 0;
    bool operator==(const ScreenSize&) const = default;
  };
  ScreenSize clientScreen_;
  int maxKbps_ = defaultMaxKbps;
  bool clientRefreshes_ = false;
  bool clientBands_ = false;
  Chroma clientChroma_ = Chroma::yuv444;
  bool clientDrawsCursor_ = false;
  int clientFrameRate_ = 60;
  bool privacy_ = false;
  bool audioWanted_ = false;
  std::uint32_t audioSequence_ = 0;
  std::shared_ptr<OpusEncoder> opus_;
  std::optional<std::uint32_t> selectedDisplay_;
  // The client's virtual display in use: its display id and the selection it was made for.
  struct VirtualDisplay {
    std::uint32_t id = 0;
    std::uint32_t kind = 0;
  };
  std::optional<VirtualDisplay> virtualDisplay_;
  // Main thread: the handle in use, and released ones whose mirroring is not yet restored.
  std::shared_ptr<VirtualScreenHandle> virtualScreen_;
  std::vector<std::shared_ptr<VirtualScreenHandle>> leftoverScreens_;
  StreamMessage::TrackedArea trackedAreas_{};
  std::optional<HostTime> trackRequestedAt_;
  std::uint32_t lastInputSequence_ = 0;
  // The last pointer event applied, until the cursor reaches it.
  struct PendingPointer {
    std::uint32_t sequence;
    std::uint16_t x;
    std::uint16_t y;
    HostTime at;
  };
  std::optional<PendingPointer> pendingPointer_;
  bool pausedForSilence_ = false;

  // Capture: tasks run one after another on their own queue, each after the one before; a
  // task whose generation is no longer current does nothing more.
  std::shared_ptr<Queue> captureChain_;
  std::uint64_t captureGeneration_ = 0;
  bool capturing_ = false;
  bool startingCapture_ = false;
  int captureFailures_ = 0;

  // Encoder and the latest picture.
  std::shared_ptr<VideoEncoding> encoder_;
  PixelBufferRef latestBuffer_;
  HostTime lastCaptureAt_ = 0;
  // The capture time of the last picture the encoder took: frames never go back before it.
  HostTime lastSubmittedCapture_ = 0;
  int refinementsLeft_ = 0;
  bool latestUnsent_ = false;
  bool wantsKeyframe_ = true;
  bool wantsRefresh_ = false;
  std::optional<HostTime> lastKeyframe_;
  bool newClientNeedsKeyframe_ = false;
  SendBudget recentSends_;
  SendHistory history_;
  std::uint64_t lastKeyframeBytes_ = 0;

  // Pacing and retransmission.
  struct Paced {
    VideoPacket packet;
    ConnectionId connection;
    HostTime enqueued;
    bool lastOfFrame;
  };
  std::vector<Paced> paceQueue_;
  std::size_t paceHead_ = 0;
  PaceBucket bucket_;
  std::unique_ptr<OneShotTimer> paceTimer_;
  std::int64_t retransmitBudget_ = 0;
  RetransmitRequests pendingRetransmits_;
  std::uint64_t totalVideoSent_ = 0;

  // Rate and scale.
  RateController rate_;
  std::optional<ScalePolicy::Candidate> resolutionCandidate_;
  bool resizing_ = false;

  StatisticsWindow window_;

  // Clipboard text in pieces, both directions, and the paste in progress.
  ClipboardTransfer clipboard_;
  struct PasteEntry {
    InputEvent::PasteSource source;
    std::uint32_t id;
    PasteboardContent content;
  };
  std::deque<PasteEntry> pasteContents_;
  struct PasteTransaction {
    std::uint32_t token;
    std::optional<HostTime> posted;
    HostTime started;
  };
  std::optional<PasteTransaction> pasteTransaction_;
  std::uint32_t nextPasteToken_ = 0;
  struct PasteWait {
    std::uint32_t sequence;
    HostTime since;
  };
  std::optional<PasteWait> pasteWaitingSince_;
  std::optional<PasteboardContent> deferredWrite_;
  std::uint64_t clientGeneration_ = 0;
  // The generation as the main thread reads it.
  mutable std::mutex pasteboardLock_;
  std::uint64_t pasteboardSession_ = 0;

  // Internet access: set on the host queue, read from other threads by `knocked` and
  // `closeRouterPort`, hence the lock.
  mutable std::mutex internetMutex_;
  std::shared_ptr<RendezvousStore> rendezvous_;
  InternetAccess::Config internetConfig_;
  std::shared_ptr<InternetAccess> internet_;

  // The transfer engine (clipboard text in both directions goes through `clipboard_`).
  std::unique_ptr<FileTransfer> transfers_;
  bool transfersTicking_ = false;

  // Cursor positions and shapes.
  struct SentCursor {
    std::uint32_t id;
    std::uint16_t x;
    std::uint16_t y;
    bool visible;
    HostTime sent;
  };
  std::map<std::uint32_t, std::vector<StreamMessage>> cursorPieces_;
  std::optional<SentCursor> lastCursor_;
  std::uint32_t cursorSerial_ = 0;
  std::map<std::uint32_t, HostTime> cursorRequestedAt_;
  std::int64_t cursorBudget_ = cursorBudgetLimit;
};

}  // namespace halvorn
