// labels: x11
#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "HalvornHostKit/input/InputInjector.h"
#include "HalvornHostKit/input/XTestInputPosting.h"
#include "input/XcbXkb.h"
#include "support/PrivateXServer.h"
#include "support/RandrMonitor.h"
#include "support/XEventRecorder.h"

namespace halvorn {
namespace {

using testing::XEventRecorder;

constexpr int screenWidth = 1600;
constexpr int screenHeight = 600;
constexpr std::uint32_t shiftL = 0xFFE1;

InputEvent pointer(int x, int y, std::uint8_t buttons = 0) {
  return InputEvent{
      InputEvent::Pointer{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), buttons}};
}
InputEvent key(std::uint32_t keysym, bool down) { return InputEvent{InputEvent::Key{keysym, down}}; }
std::uint32_t keysymOf(char32_t c) { return c < 0x100 ? c : 0x1000000 + c; }

// One X server per test suite: a wide screen with two monitors side by side.
class InputInjectorX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing::PrivateXServer::start(screenWidth, screenHeight).release();
    if (!server_) return;
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    left_ = addMonitor(c, screen->root, "h14-left", 0);
    right_ = addMonitor(c, screen->root, "h14-right", screenWidth / 2);
    xcb_disconnect(c);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::uint32_t addMonitor(xcb_connection_t* c, xcb_window_t root, const std::string& name, int x) {
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const std::uint32_t id = atom->atom;
    free(atom);
    xcb_randr_monitor_info_t info{};
    info.name = id;
    info.x = static_cast<std::int16_t>(x);
    info.width = screenWidth / 2;
    info.height = screenHeight;
    info.width_in_millimeters = 300;
    info.height_in_millimeters = 200;
    EXPECT_TRUE(testing::declareMonitor(c, root, info));
    return id;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no Xvfb";
    setLayout("us", "");
    recorder_ = XEventRecorder::open(server_->display());
    ASSERT_TRUE(recorder_);
    posting_ = XTestInputPosting::open(server_->display());
    ASSERT_TRUE(posting_);
    ASSERT_TRUE(posting_->available());
    injector_ = std::make_unique<InputInjector>(posting_);
    injector_->setCapturePixelSize(screenWidth / 2, screenHeight);
    injector_->setDisplayID(left_);
  }
  void TearDown() override {
    injector_.reset();
    if (server_) setLayout("us", "");
  }

  void setLayout(const char* layout, const char* variant) {
    std::vector<std::string> arguments = {"setxkbmap", "-display", server_->display(), layout};
    if (*variant) arguments.insert(arguments.end(), {"-variant", variant});
    ASSERT_EQ(testing::runProgram(arguments), 0);
  }
  std::vector<XEventRecorder::Event> events() {
    posting_->sync();
    return recorder_->take();
  }
  std::u32string type(const std::u32string& text) {
    for (char32_t c : text) {
      injector_->apply(key(keysymOf(c), true));
      injector_->apply(key(keysymOf(c), false));
    }
    return recorder_->typed(events());
  }

  static inline testing::PrivateXServer* server_ = nullptr;
  static inline std::uint32_t left_ = 0;
  static inline std::uint32_t right_ = 0;
  std::unique_ptr<XEventRecorder> recorder_;
  std::shared_ptr<XTestInputPosting> posting_;
  std::unique_ptr<InputInjector> injector_;
};

struct PointerCase {
  const char* name;
  bool rightMonitor;
  int captureWidth, captureHeight;
  int x, y;
  int rootX, rootY;
};

TEST_F(InputInjectorX11, PointerMapsCapturePixelsOntoTheMonitor) {
  const PointerCase cases[] = {
      {"same size", false, 800, 600, 10, 20, 10, 20},
      {"capture at twice the size", false, 1600, 1200, 800, 600, 400, 300},
      {"capture at half the size", false, 400, 300, 399, 299, 798, 598},
      {"second monitor", true, 800, 600, 10, 20, 810, 20},
      {"second monitor, scaled", true, 1600, 1200, 1500, 1100, 1550, 550},
      {"beyond the picture stays on the monitor", true, 800, 600, 5000, 5000, 1599, 599},
  };
  for (const auto& c : cases) {
    injector_->setCapturePixelSize(c.captureWidth, c.captureHeight);
    injector_->setDisplayID(c.rightMonitor ? right_ : left_);
    injector_->apply(pointer(c.x, c.y));
    const auto recorded = events();
    ASSERT_FALSE(recorded.empty()) << c.name;
    EXPECT_EQ(recorded.back().type, XCB_MOTION_NOTIFY) << c.name;
    EXPECT_EQ(recorded.back().x, c.rootX) << c.name;
    EXPECT_EQ(recorded.back().y, c.rootY) << c.name;
  }
}

TEST_F(InputInjectorX11, ClicksAndDrags) {
  using E = XEventRecorder::Event;
  struct Step {
    InputEvent input;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> expected;  // (type, detail)
  };
  const Step steps[] = {
      {pointer(100, 100), {{XCB_MOTION_NOTIFY, 0}}},
      {pointer(100, 100, InputEvent::primaryButton), {{XCB_BUTTON_PRESS, 1}}},
      // A move with the button held is a drag: motion carrying Button1 in its state.
      {pointer(150, 120, InputEvent::primaryButton), {{XCB_MOTION_NOTIFY, 0}}},
      {pointer(150, 120), {{XCB_BUTTON_RELEASE, 1}}},
      // Left and right at once: left first, and no extra move.
      {pointer(150, 120, InputEvent::primaryButton | InputEvent::secondaryButton),
       {{XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_PRESS, 3}}},
      {pointer(150, 120, InputEvent::middleButton),
       {{XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_RELEASE, 3}, {XCB_BUTTON_PRESS, 2}}},
      {pointer(160, 130), {{XCB_MOTION_NOTIFY, 0}, {XCB_BUTTON_RELEASE, 2}}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    injector_->apply(steps[i].input);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> got;
    std::vector<E> recorded = events();
    for (const auto& e : recorded) got.emplace_back(e.type, e.type == XCB_MOTION_NOTIFY ? 0 : e.detail);
    EXPECT_EQ(got, steps[i].expected) << "step " << i;
    if (i == 2) {
      ASSERT_FALSE(recorded.empty());
      EXPECT_TRUE(recorded.back().state & XCB_BUTTON_MASK_1);
      EXPECT_EQ(recorded.back().x, 150);
    }
  }
  EXPECT_EQ(injector_->buttonsDown(), 0);
}

// Wheel clicks as (button, count) from press events.
std::map<int, int> wheelClicks(const std::vector<XEventRecorder::Event>& events) {
  std::map<int, int> clicks;
  for (const auto& e : events)
    if (e.type == XCB_BUTTON_PRESS && e.detail >= 4) ++clicks[e.detail];
  return clicks;
}

TEST_F(InputInjectorX11, LineScrollIsOneWheelClickPerLine) {
  struct Case {
    int dx, dy;
    std::map<int, int> clicks;
  };
  const Case cases[] = {{0, 3, {{4, 3}}},  {0, -2, {{5, 2}}},         {1, 0, {{6, 1}}},
                        {-4, 0, {{7, 4}}}, {2, -1, {{5, 1}, {6, 2}}}, {0, 0, {}}};
  for (const auto& c : cases) {
    injector_->apply(
        InputEvent{InputEvent::Scroll{static_cast<std::int16_t>(c.dx), static_cast<std::int16_t>(c.dy)}});
    EXPECT_EQ(wheelClicks(events()), c.clicks) << c.dx << "," << c.dy;
  }
}

TEST_F(InputInjectorX11, SmoothScrollGesturesGiveWholeClicksAndKeepNoRemainder) {
  using Phase = InputEvent::ScrollPhase;
  auto smooth = [&](int dy, Phase phase) {
    injector_->apply(InputEvent{InputEvent::SmoothScroll{0, static_cast<std::int16_t>(dy), phase}});
  };
  struct Case {
    const char* name;
    int captureHeight;
    int deltas;  // changed events of `delta` pixels between began and ended
    int delta;
    std::map<int, int> clicks;
  };
  const Case cases[] = {
      // 23 × 3 points: 6 clicks, 9 points left over and dropped at the end.
      {"many small deltas", 600, 23, 3, {{4, 6}}},
      // The leftover of the last gesture does not add to 2 points here.
      {"a small gesture after it", 600, 1, 2, {}},
      {"downwards", 600, 10, -5, {{5, 5}}},
      // A capture at twice the display's height: 40 pixels are 20 points.
      {"scaled capture", 1200, 4, 10, {{4, 2}}},
  };
  for (const auto& c : cases) {
    injector_->setCapturePixelSize(screenWidth / 2 * c.captureHeight / screenHeight, c.captureHeight);
    smooth(0, Phase::began);
    for (int i = 0; i < c.deltas; ++i) smooth(c.delta, Phase::changed);
    smooth(0, Phase::ended);
    EXPECT_EQ(wheelClicks(events()), c.clicks) << c.name;
  }
}

struct LayoutCase {
  const char* layout;
  const char* variant;
  std::u32string text;
};

TEST_F(InputInjectorX11, TypesTextInEveryLayoutAndRestoresTheSpareCodes) {
  const LayoutCase cases[] = {
      {"us", "", U"Hello, World! 1+1=2 `~ {x} caf\u00e9 \u20ac5"},
      // @ needs AltGr and ^ is a dead key on German keyboards: both go through spare codes.
      {"de", "", U"Gr\u00fc\u00dfe zyZY @ ^ \u00b0"},
      {"fr", "", U"\u00e0 \u00e9t\u00e9 & 1 azq \u00f1"},
      {"us", "dvorak", U"the quick brown fox, V\u00e4"},
  };
  const std::uint64_t buildsBefore = posting_->builds();
  for (const auto& c : cases) {
    setLayout(c.layout, c.variant);
    posting_->sync();
    const std::uint64_t builds = posting_->builds();
    const auto spareBefore = posting_->layout()->spareCodes;
    EXPECT_GT(posting_->builds(), builds) << "the XKB event rebuilt the table for " << c.layout;
    EXPECT_EQ(type(c.text), c.text) << c.layout << " " << c.variant;
    injector_->releaseAll();
    posting_->sync();
    for (auto code : spareBefore) EXPECT_TRUE(recorder_->keysymsOf(code).empty()) << "code " << int(code);
    EXPECT_FALSE(recorder_->anyKeyDown());
  }
  EXPECT_GT(posting_->builds(), buildsBefore);
}

TEST_F(InputInjectorX11, ShiftHeldStillTypesTheCharacterAsked) {
  injector_->apply(key(shiftL, true));
  EXPECT_EQ(type(U"aA1!"), U"aA1!");
  injector_->apply(key(shiftL, false));
  EXPECT_EQ(type(U"aA"), U"aA");
}

TEST_F(InputInjectorX11, KeyUpUsesTheCodeOfItsKeyDown) {
  injector_->apply(key('z', true));
  setLayout("de", "");
  posting_->sync();
  injector_->apply(key('z', false));
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].type, XCB_KEY_PRESS);
  EXPECT_EQ(recorded[1].type, XCB_KEY_RELEASE);
  EXPECT_EQ(recorded[1].detail, recorded[0].detail);
  // On the German layout "z" is another key.
  EXPECT_NE(posting_->layout()->keys.at(U'z').code, recorded[0].detail);
}

TEST_F(InputInjectorX11, ControlShortcutsUseTheLayoutsKeyAndPasteIsControlV) {
  setLayout("us", "dvorak");
  posting_->sync();
  const std::uint8_t dvorakV = posting_->layout()->keys.at(U'v').code;
  const std::uint8_t control = posting_->layout()->keysymCodes.at(0xFFE3);
  injector_->apply(key(shiftL, true));
  injector_->pasteShortcut();
  injector_->apply(key(shiftL, false));
  std::vector<std::pair<std::uint8_t, std::uint8_t>> got;
  for (const auto& e : events()) got.emplace_back(e.type, e.detail);
  const std::uint8_t shift = posting_->layout()->keysymCodes.at(shiftL);
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
      {XCB_KEY_PRESS, shift},   {XCB_KEY_RELEASE, shift},   {XCB_KEY_PRESS, control},
      {XCB_KEY_PRESS, dvorakV}, {XCB_KEY_RELEASE, dvorakV}, {XCB_KEY_RELEASE, control},
      {XCB_KEY_PRESS, shift},   {XCB_KEY_RELEASE, shift}};
  EXPECT_EQ(got, expected);
}

TEST_F(InputInjectorX11, AShortcutLetterMissingFromTheLayoutUsesTheUsKey) {
  constexpr std::uint32_t controlL = 0xFFE3;
  constexpr std::uint8_t usC = 54;  // the evdev code of the US "c" key
  struct Case {
    const char* layout;
    const char* variant;
    bool cyrillic;
  };
  for (const Case c : {Case{"us", "dvorak", false}, Case{"ru", "", true}}) {
    setLayout(c.layout, c.variant);
    posting_->sync();
    injector_->apply(key(controlL, true));
    injector_->apply(key('c', true));
    injector_->apply(key('c', false));
    injector_->apply(key(controlL, false));
    std::vector<XEventRecorder::Event> presses;
    for (const auto& e : events())
      if (e.type == XCB_KEY_PRESS) presses.push_back(e);
    ASSERT_EQ(presses.size(), 2u) << c.layout;
    const auto layout = posting_->layout();
    // A layout without Latin letters: the US key; one with them: its own key for "c".
    EXPECT_EQ(presses[1].detail, c.cyrillic ? usC : layout->keys.at(U'c').code) << c.layout;
    EXPECT_NE(c.cyrillic, presses[1].detail != usC) << c.layout;
    EXPECT_TRUE(presses[1].state & XCB_MOD_MASK_CONTROL) << c.layout;
    EXPECT_EQ(c.cyrillic, !layout->keys.count(U'c')) << c.layout;
  }
}

TEST_F(InputInjectorX11, AHeldKeyRepeatsAtTheServersRateOnly) {
  xcb_connection_t* c = recorder_->connection();
  free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  auto* controls = xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
  ASSERT_NE(controls, nullptr);
  const int delay = controls->repeatDelay;
  const int interval = std::max<int>(controls->repeatInterval, 1);
  free(controls);
  constexpr int heldMs = 1000;
  injector_->apply(key('a', true));
  std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
  injector_->apply(key('a', false));
  int presses = 0;
  for (const auto& e : events()) presses += e.type == XCB_KEY_PRESS;
  const int expected = 1 + (heldMs - delay) / interval;
  EXPECT_GE(presses, expected - 2) << "delay " << delay << " ms, interval " << interval << " ms";
  EXPECT_LE(presses, expected + 2) << "delay " << delay << " ms, interval " << interval << " ms";
}

TEST_F(InputInjectorX11, ReleaseAllLeavesNoKeyOrButtonDown) {
  injector_->apply(pointer(50, 50, InputEvent::primaryButton | InputEvent::middleButton));
  injector_->apply(key(shiftL, true));
  injector_->apply(key('a', true));
  injector_->apply(key(0xFFE3, true));  // Control_L
  injector_->apply(key(0xFFEB, true));  // Super_L
  posting_->sync();
  EXPECT_TRUE(recorder_->anyKeyDown());
  // The client vanished: no key-up will come.
  injector_->releaseAll();
  posting_->sync();
  EXPECT_FALSE(recorder_->anyKeyDown());
  EXPECT_EQ(injector_->keysDown(), 0u);
  EXPECT_EQ(injector_->heldModifiers(), 0);
  auto* pointerState = xcb_query_pointer_reply(
      recorder_->connection(),
      xcb_query_pointer(recorder_->connection(),
                        xcb_setup_roots_iterator(xcb_get_setup(recorder_->connection())).data->root),
      nullptr);
  ASSERT_NE(pointerState, nullptr);
  EXPECT_EQ(pointerState->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);
  EXPECT_EQ(pointerState->root_x, 50);
  free(pointerState);
}

}  // namespace
}  // namespace halvorn
