// labels: x11;threaded
// The awake assertion against a session bus of the test's own, where the test stands in for
// the desktop's screen saver, and the X screen saver it falls back to without one.

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "HalvornHostKit/desktop/ScreenSaverAwake.h"
#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"
#include "support/PrivateXServer.h"
#include "support/ScriptedClient.h"
#include "support/StreamFakes.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// A dbus-daemon of the test's own, on a socket in a folder of its own.
class PrivateBus {
 public:
  PrivateBus() {
    std::string pattern = (fs::temp_directory_path() / "halvorn-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    const std::string socket = (folder_ / "socket").string();
    address_ = "unix:path=" + socket;
    const std::string listen = "--address=" + address_;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// Stands in for the desktop's screen saver: owns its name and records the calls it gets.
class FakeScreenSaver {
 public:
  explicit FakeScreenSaver(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (!connection_ || !dbus_bus_register(connection_, &error) ||
        dbus_bus_request_name(connection_, "org.freedesktop.ScreenSaver", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&error);
      return;
    }
    dbus_connection_add_filter(connection_, &FakeScreenSaver::filter, this, nullptr);
    thread_ = std::thread([this] {
      while (!stopping_ && dbus_connection_read_write_dispatch(connection_, 20)) {
      }
    });
    ready_ = true;
  }
  ~FakeScreenSaver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForCalls(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (calls().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* self) {
    auto* fake = static_cast<FakeScreenSaver*>(self);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        std::string(dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "") !=
            "org.freedesktop.ScreenSaver")
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const std::string member = dbus_message_get_member(message);
    std::string call = member;
    DBusMessage* reply = dbus_message_new_method_return(message);
    if (member == "Inhibit") {
      const char* application = nullptr;
      const char* reason = nullptr;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING, &reason,
                            DBUS_TYPE_INVALID);
      call += std::string(" ") + (application ? application : "") + ": " + (reason ? reason : "");
      dbus_uint32_t cookie = 4711;
      dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    } else if (member == "UnInhibit") {
      dbus_uint32_t cookie = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
      call += " " + std::to_string(cookie);
    }
    {
      std::lock_guard lock(fake->mutex_);
      fake->calls_.push_back(call);
    }
    if (!dbus_message_get_no_reply(message)) dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  DBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

const std::string inhibitCall = "Inhibit Halvorn: Computer in use remotely with Halvorn";

TEST(ScreenSaverAwake, InhibitsTheScreenSaverOnceAndUninhibitsWithItsCookie) {
  PrivateBus bus;
  FakeScreenSaver saver(bus.address());
  ASSERT_TRUE(saver.ready());
  ScreenSaverAwake awake({bus.address(), ":269.9"});
  awake.setHeld(true);
  awake.setHeld(true);
  EXPECT_EQ(awake.way(), ScreenSaverAwake::Way::inhibit);
  awake.setHeld(false);
  awake.setHeld(false);
  EXPECT_EQ(awake.way(), ScreenSaverAwake::Way::none);
  ASSERT_TRUE(saver.waitForCalls(3));
  EXPECT_EQ(saver.calls(), (std::vector<std::string>{"SimulateUserActivity", inhibitCall, "UnInhibit 4711"}));
}

TEST(ScreenSaverAwake, WithoutTheServiceTheXScreenSaverIsSuspended) {
  auto server = testing::PrivateXServer::start(640, 480);
  ASSERT_NE(server, nullptr);
  PrivateBus bus;
  for (const std::string& address : {bus.address(), std::string("unix:path=/nonexistent/halvorn-bus")}) {
    SCOPED_TRACE(address);
    ScreenSaverAwake awake({address, server->display()});
    awake.setHeld(true);
    EXPECT_EQ(awake.way(), ScreenSaverAwake::Way::suspend);
    awake.setHeld(false);
    EXPECT_EQ(awake.way(), ScreenSaverAwake::Way::none);
  }
  // Neither way: not held, and the next call tries again.
  ScreenSaverAwake nowhere({"unix:path=/nonexistent/halvorn-bus", ":269.9"});
  nowhere.setHeld(true);
  EXPECT_EQ(nowhere.way(), ScreenSaverAwake::Way::none);
}

TEST(ScreenSaverAwake, TheHostHoldsItFromHelloUntilTheStreamStops) {
  PrivateBus bus;
  FakeScreenSaver saver(bus.address());
  ASSERT_TRUE(saver.ready());
  auto queue = std::make_shared<ManualQueue>();
  auto tasks = std::make_shared<ManualQueue>();
  auto trust = std::make_shared<MemoryTrustStore>();
  testing::FakeTransport* transport = nullptr;
  HostServices services;
  services.queue = queue;
  services.captureTasks = tasks;
  services.capturer = std::make_shared<testing::ScriptedCapturer>();
  services.awake = std::make_shared<ScreenSaverAwake>(ScreenSaverAwake::Options{bus.address(), ":269.9"});
  services.transport = [&](std::uint16_t port, Queue& on) {
    auto made = std::make_unique<testing::FakeTransport>(port, on);
    transport = made.get();
    return made;
  };
  auto server = HostServer::make(DeviceIdentity::generate(), trust, services);
  server->start(5960, "Test Computer");
  auto pump = [&] {
    while (queue->runUntilIdle() + tasks->runUntilIdle() > 0) {
    }
  };
  pump();
  testing::ScriptedClient device("Test iPad");
  trust->trust(device.publicKeyView(), device.name());
  auto flow = transport->receive("127.0.0.1", 40000, device.connect());
  pump();
  ASSERT_TRUE(device.acceptHello(flow->take().at(0)));
  EXPECT_TRUE(saver.calls().empty());
  StreamMessage::Hello hello;
  hello.maxWidth = 1280;
  hello.maxHeight = 720;
  transport->receive("127.0.0.1", 40000, device.seal(StreamMessage{hello}));
  pump();
  ASSERT_TRUE(saver.waitForCalls(2));
  EXPECT_EQ(saver.calls().back(), inhibitCall);
  transport->receive("127.0.0.1", 40000, device.seal(StreamMessage{StreamMessage::Bye{}}));
  pump();
  ASSERT_TRUE(saver.waitForCalls(3));
  EXPECT_EQ(saver.calls().back(), "UnInhibit 4711");
}

}  // namespace
}  // namespace halvorn
