#pragma once
// The thirty messages that travel inside sealed envelopes, and their codec.
//
// Every message starts with "ZE", the protocol version and its wire type (1 to 30); the body
// follows at byte 4 with big-endian fields and no length field: the datagram bounds it.
//
// encoded() never fails: it cuts lists and names to the caps below. parse() yields nothing
// for bytes that break a rule (unknown type, a required field that does not fit, an index
// outside its count, an unknown enumeration value, a count above its read cap); bytes after
// the last field are ignored. Optional trailing fields are written only in order (a field
// only when every optional field before it is present) and read only when they fit.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/wire/Chroma.h"
#include "HalvornStream/wire/HostInfo.h"
#include "HalvornStream/wire/InputEvent.h"
#include "HalvornStream/wire/RemoteDisplay.h"
#include "HalvornStream/wire/TransferKind.h"
#include "HalvornStream/wire/VideoPacket.h"

namespace halvorn {

struct StreamMessage {
  // Wire types, in the order of the variant below.
  enum class Type : std::uint8_t {
    video = 1,
    hello,
    config,
    report,
    pong,
    bye,
    input,
    pairingResult,
    clipboard,
    clipboardAck,
    displays,
    selectDisplay,
    audio,
    audioEnabled,
    hostInfo,
    privacy,
    transferOffer,
    transferData,
    transferAck,
    transferCancel,
    cursor,
    cursorShape,
    cursorRequest,
    retransmit,
    identify,
    identified,
    track,
    area,
    fitFrontWindow,
    referenceReceived,
  };

  // Write caps.
  static constexpr std::size_t maxWrittenDisplays = 16;
  static constexpr std::size_t maxTransferNameBytes = 600;
  static constexpr std::size_t maxInputEvents = 255;  // the count is one byte

  // Bits of the `video` flags byte; 0x40 and 0x80 are written as 0 and ignored.
  static constexpr std::uint8_t videoKeyframeFlag = 0x01;
  static constexpr std::uint8_t videoParityFlag = 0x02;
  static constexpr std::uint8_t videoRetransmissionFlag = 0x04;
  static constexpr std::uint8_t videoReferenceFlag = 0x08;
  static constexpr std::uint8_t videoRefreshBaseFlag = 0x10;
  static constexpr std::uint8_t videoInBandsFlag = 0x20;

  // A set of screen areas, one bit each; the codec carries any raw byte unchanged.
  struct TrackedArea {
    std::uint8_t rawValue = 0;

    static const TrackedArea frontWindow;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(TrackedArea other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr TrackedArea operator|(TrackedArea o) const {
      return {static_cast<std::uint8_t>(rawValue | o.rawValue)};
    }
    constexpr TrackedArea operator&(TrackedArea o) const {
      return {static_cast<std::uint8_t>(rawValue & o.rawValue)};
    }
    constexpr TrackedArea operator-(TrackedArea o) const {
      return {static_cast<std::uint8_t>(rawValue & ~o.rawValue)};
    }
    bool operator==(const TrackedArea&) const = default;
  };

  // The client's periodic reception report: eight fixed fields, then optional ones.
  struct Report {
    std::uint64_t clientTime = 0;  // the client's host clock, nanoseconds
    std::uint32_t lastFrame = 0;
    std::uint32_t framesReceived = 0;
    std::uint32_t framesLost = 0;
    bool wantsKeyframe = false;
    std::uint32_t receivedKbps = 0;
    std::uint32_t packetsExpected = 0;
    std::uint32_t packetsMissing = 0;
    std::optional<std::uint16_t> queueMs;
    std::optional<std::uint64_t> receivedBytes;
    std::optional<std::uint16_t> roundTripMs;

    // Travels only after `roundTripMs`, so it holds only with one: without it, it is false.
    bool keyframeOnly() const { return keyframeOnly_ && roundTripMs.has_value(); }
    void setKeyframeOnly(bool on) { keyframeOnly_ = on && roundTripMs.has_value(); }

    bool operator==(const Report& o) const {
      return clientTime == o.clientTime && lastFrame == o.lastFrame && framesReceived == o.framesReceived &&
             framesLost == o.framesLost && wantsKeyframe == o.wantsKeyframe &&
             receivedKbps == o.receivedKbps && packetsExpected == o.packetsExpected &&
             packetsMissing == o.packetsMissing && queueMs == o.queueMs && receivedBytes == o.receivedBytes &&
             roundTripMs == o.roundTripMs && keyframeOnly() == o.keyframeOnly();
    }

   private:
    bool keyframeOnly_ = false;
  };

  // `video` (1) carries a VideoPacket.
  struct Hello {  // 2
    std::uint64_t clientTime = 0;
    std::uint16_t maxWidth = 0;
    std::uint16_t maxHeight = 0;
    bool supports444 = false;
    bool localCursor = false;  // the device draws the cursor
    bool refreshes = false;
    bool bands = false;
    bool highRefresh = false;  // 120 frames per second
    std::uint32_t maxKbps = 0;
    bool operator==(const Hello&) const = default;
  };
  struct Config {  // 3
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Chroma chroma = Chroma::yuv420;
    std::uint32_t kbps = 0;
    bool operator==(const Config&) const = default;
  };
  // `report` (4) carries a Report.
  struct Pong {  // 5; inputAck and inputAllowed read as 0 and false when absent
    std::uint64_t echo = 0;
    std::uint64_t hostTime = 0;
    std::uint32_t kbps = 0;
    std::uint8_t fps = 0;
    std::uint32_t inputAck = 0;
    bool inputAllowed = false;
    bool operator==(const Pong&) const = default;
  };
  struct Bye {  // 6
    bool operator==(const Bye&) const = default;
  };
  struct Input {  // 7; at most `maxInputEvents` are written
    std::uint32_t firstSequence = 0;
    std::vector<InputEvent> events;
    bool operator==(const Input&) const = default;
  };
  struct PairingResult {  // 8
    bool approved = false;
    bool operator==(const PairingResult&) const = default;
  };
  struct Clipboard {  // 9; index below count
    std::uint32_t transfer = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    Bytes bytes;
    bool operator==(const Clipboard&) const = default;
  };
  struct ClipboardAck {  // 10
    std::uint32_t transfer = 0;
    bool operator==(const ClipboardAck&) const = default;
  };
  struct Displays {  // 11; the first `maxWrittenDisplays` are written, up to 255 read
    std::uint32_t current = 0;
    std::vector<RemoteDisplay> displays;
    bool operator==(const Displays&) const = default;
  };
  struct SelectDisplay {  // 12
    std::uint32_t id = 0;
    bool operator==(const SelectDisplay&) const = default;
  };
  struct Audio {  // 13
    std::uint32_t sequence = 0;
    Bytes packet;  // one Opus packet, possibly empty
    bool operator==(const Audio&) const = default;
  };
  struct AudioEnabled {  // 14
    bool enabled = false;
    bool operator==(const AudioEnabled&) const = default;
  };
  // `hostInfo` (15) carries a HostInfo.
  struct Privacy {  // 16
    bool enabled = false;
    bool operator==(const Privacy&) const = default;
  };
  struct TransferOffer {  // 17; the name is cut to `maxTransferNameBytes`
    std::uint32_t id = 0;
    TransferKind kind = TransferKind::file;
    std::uint64_t size = 0;
    std::string name;
    bool operator==(const TransferOffer&) const = default;
  };
  struct TransferData {  // 18
    std::uint32_t id = 0;
    std::uint32_t index = 0;
    Bytes bytes;
    bool operator==(const TransferData&) const = default;
  };
  struct TransferAck {  // 19
    std::uint32_t id = 0;
    std::uint32_t contiguous = 0;
    std::uint32_t base = 0;
    std::uint64_t mask = 0;
    bool operator==(const TransferAck&) const = default;
  };
  struct TransferCancel {  // 20
    std::uint32_t id = 0;
    bool operator==(const TransferCancel&) const = default;
  };
  struct Cursor {  // 21; inputApplied and serial travel only together
    std::uint32_t id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    std::optional<std::uint32_t> inputApplied;
    std::optional<std::uint32_t> serial;
    bool operator==(const Cursor&) const = default;
  };
  struct CursorShape {  // 22; index below count
    std::uint32_t id = 0;
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    std::uint8_t index = 0;
    std::uint8_t count = 0;
    Bytes bytes;
    bool operator==(const CursorShape&) const = default;
  };
  struct CursorRequest {  // 23
    std::uint32_t id = 0;
    bool operator==(const CursorRequest&) const = default;
  };
  struct Retransmit {  // 24; at most StreamProtocol::maxRetransmitIndices, on both sides
    std::uint32_t frame = 0;
    std::vector<std::uint16_t> indices;
    bool operator==(const Retransmit&) const = default;
  };
  struct Identify {  // 25
    bool operator==(const Identify&) const = default;
  };
  struct Identified {  // 26
    bool operator==(const Identified&) const = default;
  };
  struct Track {  // 27
    TrackedArea areas;
    bool operator==(const Track&) const = default;
  };
  struct Area {  // 28
    TrackedArea kind;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Area&) const = default;
  };
  struct FitFrontWindow {  // 29
    bool operator==(const FitFrontWindow&) const = default;
  };
  struct ReferenceReceived {  // 30
    std::uint32_t frame = 0;
    bool operator==(const ReferenceReceived&) const = default;
  };

  using Value = std::variant<VideoPacket, Hello, Config, Report, Pong, Bye, Input, PairingResult, Clipboard,
                             ClipboardAck, Displays, SelectDisplay, Audio, AudioEnabled, HostInfo, Privacy,
                             TransferOffer, TransferData, TransferAck, TransferCancel, Cursor, CursorShape,
                             CursorRequest, Retransmit, Identify, Identified, Track, Area, FitFrontWindow,
                             ReferenceReceived>;
  Value value;

  Type type() const { return static_cast<Type>(value.index() + 1); }
  Bytes encoded() const;
  static std::optional<StreamMessage> parse(ByteView bytes);

  bool operator==(const StreamMessage&) const = default;
};

inline constexpr StreamMessage::TrackedArea StreamMessage::TrackedArea::frontWindow{0x02};

// The byte form of a report, as the body of `report`.
void writeReport(ByteWriter& writer, const StreamMessage::Report& report);
// The six leading fields are required; each later field is read only when it fits.
std::optional<StreamMessage::Report> readReport(ByteReader& reader);

}  // namespace halvorn
