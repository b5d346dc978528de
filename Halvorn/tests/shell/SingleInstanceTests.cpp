// labels: x11
// One instance per user: the lock, a lock left by a killed process, and a second start that
// brings the first one's panel up; in process and as the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <fstream>
#include <thread>

#include "shell/SingleInstance.h"
#include "support/AppTesting.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public testing::AppTest {
 protected:
  void SetUp() override {
    folder = testPath("instances");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // A runtime folder that others may enter is not taken as one.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  std::filesystem::path folder;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedAndItsSignalShowsTheFirstPanel) {
  app::SingleInstance first(QString::fromStdString(folder.string()));
  ASSERT_TRUE(first.acquire());
  int shown = 0;
  first.onShowRequested = [&] { ++shown; };

  app::SingleInstance second(QString::fromStdString(folder.string()));
  EXPECT_FALSE(second.acquire());
  // The second start waits for the answer on its own thread; the first answers on the loop.
  std::atomic<int> answered{-1};
  std::thread asking([&] { answered = second.signalRunning() ? 1 : 0; });
  EXPECT_TRUE(testing::processEventsUntil([&] { return answered.load() >= 0; }));
  asking.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(shown, 1);

  first.release();
  EXPECT_TRUE(second.acquire());
}

TEST_F(SingleInstanceTest, LockFileOfAProcessThatDiedDoesNotBlock) {
  { std::ofstream(folder / "halvorn.lock") << "12345\n"; }
  { std::ofstream(folder / "halvorn.socket") << ""; }
  // A process that took the lock and was killed while holding it.
  const std::string lockFile = (folder / "halvorn.lock").string();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lockFile.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  app::SingleInstance later(QString::fromStdString(folder.string()));
  for (int i = 0; i < 200 && later.acquire(); ++i) {
    // The child has not taken it yet.
    later.release();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(later.acquire());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(later.acquire());
}

TEST_F(SingleInstanceTest, SecondProgramEndsAndTheFirstKeepsRunning) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
  environment.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
  const QStringList arguments = {"--window", "--port", "0", "--no-announce"};
  QProcess first;
  first.setProcessEnvironment(environment);
  first.start(HALVORN_PROGRAM, arguments);
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return std::filesystem::exists(folder / "halvorn.socket"); }, 10s));

  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(HALVORN_PROGRAM, arguments);
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);

  // Killed outright, the first leaves its files behind; the next start is not blocked by them.
  first.kill();
  first.waitForFinished();
  QProcess third;
  third.setProcessEnvironment(environment);
  third.start(HALVORN_PROGRAM, arguments);
  ASSERT_TRUE(third.waitForStarted());
  EXPECT_FALSE(third.waitForFinished(1500));
  EXPECT_EQ(third.state(), QProcess::Running);
  third.terminate();
  if (!third.waitForFinished(5000)) third.kill();
  third.waitForFinished();
}

}  // namespace
}  // namespace halvorn
