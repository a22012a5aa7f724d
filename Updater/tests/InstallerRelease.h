#pragma once

#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"
#include "UpdateManager/tests/ManagerFixture.h"

namespace Velmora::Updater::Testing
{

// A release of sku whose installer is the test installer program; control, when given, is
// laid beside the installer's download path to decide how the installer ends.
inline UpdateManager::Testing::ManagerTest::Release
InstallerRelease(const UpdateManager::Testing::ManagerTest& test, const std::string& sku,
                 const std::string& control = {})
{
    UpdateManager::Testing::ManagerTest::Release release(sku);
    release.installer = Velmora::Testing::ReadFile(Velmora::Testing::TestInstallerProgram());
    if (!control.empty())
        Velmora::Testing::WriteFile(test.InstallerFile(sku).string() + ".control", control);
    return release;
}

// Before a click on "Launch Installer": the interactive run of release's installer would
// succeed, and the resources query that comes first takes 1.5 s.
inline void
SlowQueryBeforeASucceedingRun(UpdateManager::Testing::ManagerTest& test,
                              const UpdateManager::Testing::ManagerTest::Release& release)
{
    Velmora::Testing::WriteFile(test.InstallerFile(release.sku).string() + ".control", "exit 0");
    Velmora::Testing::RouteOptions slow;
    slow.fault = Velmora::Testing::Fault::StallBeforeHeaders;
    slow.stallFor = std::chrono::milliseconds(1500);
    test.Publish(release, {}, slow);
}

} // namespace Velmora::Updater::Testing
