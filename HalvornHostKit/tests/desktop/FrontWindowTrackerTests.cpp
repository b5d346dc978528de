// labels: x11;threaded
// The front window: points to captured pixels, the tracker's reports on a virtual clock, and
// the X11 source under an X server of the test's own, with openbox and without a window
// manager.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornHostKit/desktop/FrontWindowTracker.h"
#include "HalvornStream/base/ManualQueue.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

using Rect = AreaTracking::Rect;
constexpr auto frontWindow = StreamMessage::TrackedArea::frontWindow;

bool same(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (!a || !b) return !a && !b;
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

TEST(CapturedArea, PointsBecomeCapturedPixels) {
  struct Case {
    const char* what;
    Rect window;
    std::optional<Rect> display;
    int nativeWidth;
    std::optional<Rect> expected;
  };
  const Rect display{0, 0, 1440, 900};
  const Case cases[] = {
      {"inside, twice the pixels", {100, 50, 800, 600}, display, 2880, Rect{200, 100, 1600, 1200}},
      {"hanging off the left edge", {-30, 50, 800, 600}, display, 2880, Rect{-2, 100, 1542, 1200}},
      {"unknown width scales by two", {100, 50, 800, 600}, display, 0, Rect{200, 100, 1600, 1200}},
      {"one to one on a second display",
       {2000, 100, 300, 200},
       Rect{1440, 0, 1920, 1080},
       1920,
       Rect{560, 100, 300, 200}},
      {"on another display", {2000, 100, 300, 200}, display, 1440, std::nullopt},
      {"no display", {100, 50, 800, 600}, std::nullopt, 1440, std::nullopt},
      {"a display without width", {100, 50, 800, 600}, Rect{0, 0, 0, 900}, 1440, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto area = capturedArea(c.window, c.display, c.nativeWidth);
    EXPECT_TRUE(same(area, c.expected))
        << (area ? std::to_string(area->x) + "," + std::to_string(area->width) : std::string("none"));
  }
}

class ScriptedWindows final : public WindowSource {
 public:
  std::optional<Rect> frontWindow() override {
    ++looks;
    return window;
  }
  std::optional<Rect> displayBounds(std::uint32_t) override { return Rect{0, 0, 1000, 800}; }
  void maximizeFrontWindow() override { ++maximized; }
  std::optional<Rect> window = Rect{10, 20, 300, 200};
  int looks = 0;
  int maximized = 0;
};

class TrackerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker = FrontWindowTracker::make(queue, windows);
    tracker->setOnArea([this](StreamMessage::TrackedArea, std::optional<Rect> rect) {
      reports.push_back({queue->now(), rect});
    });
    queue->runUntilIdle();
  }
  void advance(HostTime by) {
    queue->advance(by);
    queue->runUntilIdle();
  }
  struct Report {
    HostTime at;
    std::optional<Rect> rect;
  };
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
  std::shared_ptr<FrontWindowTracker> tracker;
  std::vector<Report> reports;
};

TEST_F(TrackerClock, AStillWindowIsReportedOnceAndThenOnceASecond) {
  tracker->setWanted(frontWindow, 1, 1000);
  queue->runUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  for (int i = 0; i < 5; ++i) advance(FrontWindowTracker::pollInterval);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].at - reports[0].at, secondsToHostTime(1));
  EXPECT_EQ(windows->looks, 6);
}

TEST_F(TrackerClock, AMovingWindowIsReportedEveryTickAndAGoneOneAsAbsent) {
  tracker->setWanted(frontWindow, 1, 1000);
  queue->runUntilIdle();
  for (int i = 1; i <= 3; ++i) {
    windows->window->x += 5;
    advance(FrontWindowTracker::pollInterval);
  }
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3].rect->x, 25);
  windows->window.reset();
  advance(FrontWindowTracker::pollInterval);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_FALSE(reports[4].rect.has_value());
}

TEST_F(TrackerClock, NothingWantedStopsPollingAndAFreshStartReportsAtOnce) {
  tracker->setWanted(frontWindow, 1, 1000);
  queue->runUntilIdle();
  tracker->setWanted({}, 1, 1000);
  queue->runUntilIdle();
  const int looks = windows->looks;
  advance(secondsToHostTime(2));
  EXPECT_EQ(windows->looks, looks);
  tracker->setWanted(frontWindow, 1, 1000);
  queue->runUntilIdle();
  EXPECT_EQ(reports.size(), 2u);
  // Another kind alone produces nothing.
  tracker->setWanted({4}, 1, 1000);
  advance(secondsToHostTime(2));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(TrackerClock, ForgettingReportsTheSameWindowAgainAndFittingAsksTheWindowManager) {
  tracker->setWanted(frontWindow, 1, 1000);
  queue->runUntilIdle();
  tracker->fitFrontWindow();
  tracker->forgetFrontWindowAfter(millisecondsToHostTime(500));
  queue->runUntilIdle();
  EXPECT_EQ(windows->maximized, 1);
  advance(millisecondsToHostTime(400));
  EXPECT_EQ(reports.size(), 1u);
  advance(millisecondsToHostTime(200));  // the forget at 0.5 s, the tick at 0.6 s
  EXPECT_EQ(reports.size(), 2u);
}

// --- On a real X server ---

pid_t startOpenbox(const std::string& display) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// One top-level window of the test's own.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 100, 80, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }
  ~TestWindow() { xcb_disconnect(c_); }
  // Asks the window manager to make it the active window, as a pager would: a window mapped
  // while the manager still starts up is managed but not focused.
  void activate() {
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
    if (!atom) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window_;
    event.type = atom->atom;
    event.data.data32[0] = 2;  // from a pager
    std::free(atom);
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }
  void place(int x, int y, int width, int height) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(
        c_, window_,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
        values);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

bool near(double a, double b, double slack) { return a >= b - slack && a <= b + slack; }

TEST(FrontWindowX11, FollowsAWindowMovedAndResizedUnderOpenboxAndFitsIt) {
  auto server = testing::PrivateXServer::start(1280, 800);
  ASSERT_NE(server, nullptr);
  const pid_t wm = startOpenbox(server->display());
  auto source = makeX11WindowSource(server->display());
  auto monitors = XcbDisplaySource(server->display()).monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const std::uint32_t display = monitors[0].id;
  // Openbox names its check window on the root once it manages the screen.
  ASSERT_TRUE(waitFor([&] {
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    xcb_get_property_reply_t* value = nullptr;
    if (atom) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      value =
          xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    }
    const bool ready = value && xcb_get_property_value_length(value) == 4;
    std::free(value);
    std::free(atom);
    xcb_disconnect(c);
    return ready;
  })) << "openbox did not start";
  {
    TestWindow window(server->display());
    ASSERT_TRUE(waitFor([&] {
      window.activate();
      return source->frontWindow().has_value();
    })) << "openbox did not activate it";
    // The frame adds the decorations around the 400×300 client area.
    auto frame = *source->frontWindow();
    EXPECT_GE(frame.width, 400);
    EXPECT_GE(frame.height, 300);
    const double decorationWidth = frame.width - 400;
    const double decorationHeight = frame.height - 300;

    window.place(300, 200, 500, 350);
    ASSERT_TRUE(waitFor([&] {
      auto moved = source->frontWindow();
      return moved && near(moved->width, 500 + decorationWidth, 0.5) &&
             near(moved->height, 350 + decorationHeight, 0.5);
    }));
    const auto moved = *source->frontWindow();
    EXPECT_NEAR(moved.x, 300, decorationWidth + 0.5);
    EXPECT_NEAR(moved.y, 200, decorationHeight + 0.5);

    // The tracker reports it on its own queue, in captured pixels of the monitor.
    auto tracker = FrontWindowTracker::make(server->display());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Rect>> reports;
    tracker->setOnArea([&](StreamMessage::TrackedArea, std::optional<Rect> rect) {
      std::lock_guard lock(mutex);
      reports.push_back(rect);
      changed.notify_all();
    });
    tracker->setWanted(frontWindow, display, 1280 * 2);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !reports.empty(); }));
      ASSERT_TRUE(reports[0].has_value());
      EXPECT_NEAR(reports[0]->width, (500 + decorationWidth) * 2, 1);
    }

    tracker->fitFrontWindow();
    ASSERT_TRUE(waitFor([&] {
      auto fitted = source->frontWindow();
      return fitted && fitted->width >= 1280 - 2 && fitted->height >= 700;
    })) << "the window was not maximized";
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return reports.back() && reports.back()->width >= (1280 - 2) * 2;
      }));
    }
    tracker->setWanted({}, display, 1280 * 2);
  }
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  // With the window manager gone there is no front window, even with windows on screen.
  TestWindow window(server->display());
  EXPECT_FALSE(waitFor([&] { return source->frontWindow().has_value(); }, std::chrono::milliseconds(300)));
}

TEST(FrontWindowX11, WithoutAWindowManagerThereIsNoFrontWindow) {
  auto server = testing::PrivateXServer::start(800, 600);
  ASSERT_NE(server, nullptr);
  TestWindow window(server->display());
  auto source = makeX11WindowSource(server->display());
  EXPECT_FALSE(source->frontWindow().has_value());
  source->maximizeFrontWindow();  // nothing to ask
  auto queue = std::make_shared<ManualQueue>();
  auto tracker = FrontWindowTracker::make(queue, source);
  std::vector<std::optional<Rect>> reports;
  tracker->setOnArea([&](StreamMessage::TrackedArea, std::optional<Rect> rect) { reports.push_back(rect); });
  tracker->setWanted(frontWindow, 0, 800);
  queue->runUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].has_value());
}

}  // namespace
}  // namespace halvorn
