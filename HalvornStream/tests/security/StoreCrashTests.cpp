// Stores written by other processes: killed in the middle of a write, or writing at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "HalvornStream/base/Settings.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Values large enough that a write takes a while, each byte telling which value it belongs to.
Bytes value(std::uint8_t tag) { return Bytes(256 * 1024, tag); }

bool isWholeValue(const Bytes& bytes) {
  return !bytes.empty() && bytes.front() >= 'A' && bytes.front() <= 'Z' && bytes == value(bytes.front());
}

int waitExitCode(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoreCrash, KilledWriterLeavesTheOldOrTheNewValueNeverATornOne) {
  testing::TempDirectory temp;
  SecureStore store(temp.path());
  ASSERT_TRUE(store.save(value('A'), "item"));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicroseconds(0, 30000);
  constexpr int rounds = 25;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SecureStore writer(temp.path());
      for (std::uint8_t tag = 'B';; tag = tag == 'Z' ? 'B' : static_cast<std::uint8_t>(tag + 1)) {
        writer.save(value(tag), "item");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto read = store.load("item");
    ASSERT_EQ(read.status, files::ReadStatus::present) << "round " << round;
    ASSERT_TRUE(isWholeValue(read.bytes)) << "round " << round << ", " << read.bytes.size() << " bytes";
  }
  // The killed writers' temporary files do not hide the item from the next writer.
  ASSERT_TRUE(store.save(value('A'), "item"));
  EXPECT_EQ(store.load("item").bytes, value('A'));
}

TEST(StoreCrash, KilledWriterLeavesTheTrustListWhole) {
  testing::TempDirectory temp;
  SecureTrustStore store("trusted-clients", SecureStore(temp.path()));
  ASSERT_TRUE(store.trust(Bytes(32, 0), "first"));
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SecureTrustStore writer("trusted-clients", SecureStore(temp.path()));
      auto churn = [](std::uint8_t i) {
        Bytes k(32, 0xEE);
        k[0] = i;
        return k;
      };
      for (std::uint8_t i = 1;; ++i) {
        writer.trust(churn(i), std::string(1000, 'n'));
        writer.remove(churn(static_cast<std::uint8_t>(i - 1)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    ::kill(child, SIGKILL);
    waitExitCode(child);
    EXPECT_TRUE(store.isTrusted(Bytes(32, 0))) << "round " << round;
    EXPECT_TRUE(store.trust(Bytes(32, 0), "first")) << "round " << round;
  }
}

// Runs `work(p)` for p = 0 and 1 in two child processes at once; each must report success.
void inTwoProcesses(const std::function<bool(int)>& work) {
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) ::_exit(work(p) ? 0 : 1);
  }
  for (pid_t child : children) EXPECT_EQ(waitExitCode(child), 0);
}

// Each process adds its own keys; the file lock makes every read-modify-write whole.
TEST(StoreCrash, TwoProcessesUpdatingOneAccountLoseNothing) {
  testing::TempDirectory temp;
  constexpr int perProcess = 40;
  inTwoProcesses([&](int p) {
    SecureTrustStore writer("trusted-hosts", SecureStore(temp.path()));
    bool ok = true;
    for (int i = 0; i < perProcess; ++i) {
      Bytes k(32, static_cast<std::uint8_t>(p));
      k[31] = static_cast<std::uint8_t>(i);
      ok = writer.trust(k, "p" + std::to_string(p)) && ok;
    }
    return ok;
  });
  SecureTrustStore reader("trusted-hosts", SecureStore(temp.path()));
  EXPECT_EQ(reader.peers().size(), 2u * perProcess);
}

TEST(StoreCrash, TwoProcessesChangingSettingsLoseNothing) {
  testing::TempDirectory temp;
  const auto file = temp / "config" / "settings.json";
  constexpr int perProcess = 30;
  auto key = [](int p, int i) { return "p" + std::to_string(p) + "-" + std::to_string(i); };
  inTwoProcesses([&](int p) {
    Settings settings(file);
    bool ok = true;
    for (int i = 0; i < perProcess; ++i) ok = settings.setInteger(key(p, i), i) && ok;
    return ok;
  });
  Settings settings(file);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < perProcess; ++i) EXPECT_EQ(settings.integer(key(p, i)), i);
  }
}

}  // namespace
}  // namespace halvorn
