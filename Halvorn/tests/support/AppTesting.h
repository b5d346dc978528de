#pragma once
// What the application's tests share: one QApplication on an Xvfb of the tests' own, with the
// user's folders in a scratch folder; screenshots kept as test artefacts; waiting on the event
// loop; a fixture whose suite has the application; and a controller over a host server of the
// test's making.

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/PeerTrustStore.h"
#include "controller/HostController.h"
#include "support/FakeTransport.h"

class QWidget;

namespace halvorn::testing {

// Starts the X server (kept until the process ends) and the application on first use. Null when
// no X server could start.
QApplication* testApplication();
// Ends the application before the process does (Qt's own statics are gone by then); each test
// suite that started it ends it in its TearDownTestSuite.
void endTestApplication();
// The scratch folder that stands for the user's home (config, data, runtime).
const std::filesystem::path& scratchHome();

// Saves the widget's picture as NAME.png in the artefact folder; returns the file.
std::filesystem::path saveScreenshot(QWidget& widget, const QString& name);

// Runs the event loop until `done` holds or the time is up; returns `done()`.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// An environment with nothing real beyond the settings file given: no clipboard, no curtain.
app::HostController::Environment bareEnvironment(const std::filesystem::path& settingsFile);

// Host servers with a new key on the manual queue over fake transports: none while `*portTaken`
// holds (when given); `*made` (when given) is the last transport made.
std::function<std::shared_ptr<HostServer>(std::shared_ptr<MainThreadExecutor>)> fakeHostServers(
    std::shared_ptr<ManualQueue> queue, std::shared_ptr<PeerTrustStore> trust,
    const bool* portTaken = nullptr, FakeTransport** made = nullptr);

// A fixture whose suite starts the test application and ends it.
class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(testApplication(), nullptr); }
  static void TearDownTestSuite() { endTestApplication(); }
  // FOLDER/<the running test's name><SUFFIX> in the scratch home.
  static std::filesystem::path testPath(const std::string& folder, const std::string& suffix = "");
};

}  // namespace halvorn::testing
