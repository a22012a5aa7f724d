#pragma once

// A resources server on 127.0.0.1 that serves releases and their installers, a temporary
// Downloads folder, and an update manager pointed at both, with every event it fires recorded.

#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/UpdateManager.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::UpdateManager::Testing
{

namespace fs = boost::filesystem;
using Velmora::Testing::RouteOptions;

inline std::string Md5Of(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

inline std::string ApiPath(const std::string& sku)
{
    return "/api/resources/soft/" + sku + "/windows/latest";
}

// Every event, in the order fired: "changed A", "list", "progress A 0.25", "done A 100".
// A handler set for ProductChangedEvent runs after the event is recorded.
class EventRecorder : public IEventListener<ProductChangedEvent>,
                      public IEventListener<ProductListChangedEvent>,
                      public IEventListener<DownloadProgressEvent>
{
public:
    void OnEvent(const ProductChangedEvent& event) override
    {
        events.push_back("changed " + event.sku);
        if (onChanged)
            onChanged(event.sku);
    }
    void OnEvent(const ProductListChangedEvent&) override { events.push_back("list"); }
    void OnEvent(const DownloadProgressEvent& event) override
    {
        std::ostringstream text;
        text << (event.done ? "done " : "progress ") << event.sku << " " << event.progress;
        events.push_back(text.str());
        if (!event.done && (event.progress < 0.0 || event.progress > 1.0))
            outOfRangeProgress = true;
    }

    // The events since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }

    std::vector<std::string> events;
    std::function<void(const std::string&)> onChanged;
    bool outOfRangeProgress = false;
};

class ManagerTest : public ::testing::Test
{
public: // table-driven cases reach the fixture from lambdas
    struct Release
    {
        explicit Release(std::string releaseSku, std::string releaseVersion = "2.0.0.0",
                         std::string releaseUrl = {})
            : sku(std::move(releaseSku)), version(std::move(releaseVersion)),
              url(std::move(releaseUrl))
        {
        }

        std::string sku;
        std::string version;
        std::string url;      // empty: the default installer route of the SKU
        std::string checksum; // "-" for none; empty: the digest of the served installer
        std::string installer = std::string(20000, 'i');
        std::string platformMin;
    };

    ManagerTest()
    {
        environment.Set("UPDATER_DOWNLOADS_DIR", downloadsRoot.Path().string());
        environment.Set("UPDATER_WINDOWS_VERSION", "6.2.0");
    }

    // A failure's message was captured with the log: show it.
    void TearDown() override
    {
        DestroyManager();
        if (HasFailure() && log)
            std::cout << log->Finish();
    }

    // Listeners leave before the manager goes.
    void DestroyManager()
    {
        if (manager)
        {
            manager->RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(&events));
            manager->RemoveListener(static_cast<IEventListener<ProductListChangedEvent>*>(&events));
            manager->RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(&events));
        }
        manager.reset();
    }

    // The log so far; the manager goes first, as its workers may still log.
    std::string FinishLog()
    {
        DestroyManager();
        return log->Finish();
    }

    fs::path Downloads() const { return downloadsRoot.Path(); }
    std::string InstallerRoute(const std::string& sku) const { return "/files/" + sku + ".exe"; }
    fs::path InstallerFile(const std::string& sku) const { return Downloads() / (sku + ".exe"); }
    fs::path ConfirmFile(const std::string& sku) const
    {
        return Downloads() / (sku + ".exe.confirm");
    }

    // Serves the release description and, at its URL's route, its installer.
    void Publish(const Release& release, RouteOptions installerOptions = {},
                 RouteOptions apiOptions = {})
    {
        const std::string route = release.url.empty() ? InstallerRoute(release.sku) : release.url;
        const std::string url = route.rfind("http", 0) == 0 ? route : server.Url(route);
        if (route.rfind("http", 0) != 0)
            server.AddFile(route, release.installer, installerOptions);
        const std::string checksum = release.checksum.empty()  ? Md5Of(release.installer)
                                     : release.checksum == "-" ? std::string()
                                                               : release.checksum;
        std::string description = R"({"product_sku": ")" + release.sku + R"(", "name": "Product )" +
                                  release.sku + R"(", "permalink": ")" + url +
                                  R"(", "version": ")" + release.version +
                                  R"(", "resources_site_link": "http://site.invalid/", "size": ")" +
                                  std::to_string(release.installer.size()) + "\"";
        if (!checksum.empty())
            description += R"(, "checksum": ")" + checksum + "\"";
        if (!release.platformMin.empty())
            description += R"(, "platform_min_version": ")" + release.platformMin + "\"";
        description += "}";
        server.AddAnswer(ApiPath(release.sku), 200,
                         R"({"total": 1, "resources": [)" + description + "]}", "application/json",
                         apiOptions);
    }

    UpdateManager& Manager()
    {
        if (!manager)
        {
            manager =
                std::make_unique<UpdateManager>("", "127.0.0.1:" + std::to_string(server.Port()));
            manager->AddListener(static_cast<IEventListener<ProductChangedEvent>*>(&events));
            manager->AddListener(static_cast<IEventListener<ProductListChangedEvent>*>(&events));
            manager->AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(&events));
        }
        return *manager;
    }

    // Lists and refreshes the SKU; the refresh's own events are dropped.
    ProductEntry& Refresh(const std::string& sku)
    {
        Manager().SetProductList({sku});
        Manager().RefreshProduct(sku);
        events.Take();
        return Manager().GetProduct(sku);
    }

    ProductStatus StatusOf(const std::string& sku)
    {
        return Manager().GetProduct(sku).installer.GetState();
    }

    // Waits for the product's download job to reach its final state.
    void WaitForDownload(const std::string& sku)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto& driver = Manager().GetProduct(sku).downloader;
        while (!driver->IsFinished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(driver->IsFinished()) << "download of " << sku << " did not end";
    }

    // Lays down an installer with a ".confirm" file that records its size and a digest: by
    // default the bytes' own, as a verified download leaves it.
    void PlaceConfirmedInstaller(const std::string& sku, const std::string& bytes,
                                 std::optional<std::string> digest = std::nullopt)
    {
        Velmora::Testing::WriteFile(InstallerFile(sku), bytes);
        Velmora::Testing::WriteFile(
            ConfirmFile(sku), R"({"size": ")" + std::to_string(bytes.size()) +
                                  R"(", "checksum": ")" + digest.value_or(Md5Of(bytes)) + "\"}");
    }

    Velmora::Testing::ScopedEnvironment environment;
    Velmora::Testing::TemporaryFolder downloadsRoot;
    Velmora::Testing::TestHttpServer server;
    std::optional<Velmora::Testing::LogCapture> log{std::in_place, "update_manager=0"};
    EventRecorder events;
    std::unique_ptr<UpdateManager> manager;
};

} // namespace Velmora::UpdateManager::Testing
