#include "Common/Log.h"
#include "TestSupport/TemporaryFolder.h"
#include "UpdateManager/tests/ManagerFixture.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

using namespace Velmora::UpdateManager;
using namespace Velmora::UpdateManager::Testing;
using Velmora::Testing::CountOf;
using Velmora::Testing::ReadFile;
using Velmora::Testing::WriteFile;
namespace Status = ProductStatusCode;

namespace
{

using Events = std::vector<std::string>;

// Holds every thread that logs a line holding holdAt until lines holding openAt have been
// logged count times, by any thread: so that jobs queue up behind a download worker that has
// not begun. Set it before the threads that it holds are started.
class LogGate : public ILogListener
{
public:
    LogGate(std::string holdLine, std::string openLine, int openCount)
        : holdAt(std::move(holdLine)), openAt(std::move(openLine)), remaining(openCount)
    {
        CSingleton<CLog>::GetInstance()->SetListener(this);
    }
    // Only once the held threads have ended.
    ~LogGate() override { CSingleton<CLog>::GetInstance()->SetListener(nullptr); }

    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    void OnLogLine(const std::string& line) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (line.find(openAt) != std::string::npos && --remaining == 0)
            opened.notify_all();
        if (line.find(holdAt) != std::string::npos)
            opened.wait_for(lock, std::chrono::seconds(10), [this] { return remaining <= 0; });
    }

private:
    const std::string holdAt;
    const std::string openAt;
    std::mutex mutex;
    std::condition_variable opened;
    int remaining;
};

// The release after Release("A"): another version and other bytes, at url (empty: the same
// route).
ManagerTest::Release NewReleaseOfA(const std::string& url)
{
    ManagerTest::Release release("A", "2.1.0.0", url);
    release.installer = std::string(15000, 'n');
    return release;
}

TEST(ProductEventsTest, PayloadsCarryTheSkuAndProgressStartsAtZeroNotDone)
{
    const DownloadProgressEvent progress("sku-1");
    EXPECT_EQ(progress.sku, "sku-1");
    EXPECT_EQ(progress.progress, 0.0);
    EXPECT_FALSE(progress.done);

    EXPECT_EQ(ProductChangedEvent("sku-2").sku, "sku-2");
}

TEST_F(ManagerTest, RefreshCreatesAListedProductOnceAndQueriesNothingElse)
{
    Publish(Release("A"));
    Manager().SetProductList({"A"});

    Manager().RefreshProduct("A");
    EXPECT_EQ(events.Take(), (Events{"changed A", "list"}));
    ProductEntry& entry = Manager().GetProduct("A");
    EXPECT_EQ(entry.data.localVersion, "not_installed");
    EXPECT_EQ(entry.installer.GetPath(), InstallerFile("A"));
    EXPECT_EQ(entry.installer.GetState(), Status::UpdateNeeded);
    const auto* driver = entry.downloader.get();
    ASSERT_NE(driver, nullptr);

    // A known product is updated in place, with the same driver, and not announced.
    Manager().RefreshProduct("A");
    EXPECT_EQ(events.Take(), (Events{"list"}));
    EXPECT_EQ(Manager().GetProduct("A").downloader.get(), driver);

    // Neither listed nor found locally: not asked for, no entry.
    Manager().RefreshProduct("B");
    EXPECT_EQ(events.Take(), (Events{"list"}));
    EXPECT_THROW(Manager().GetProduct("B"), std::out_of_range);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.LastRequest().uri, ApiPath("A"));
}

TEST_F(ManagerTest, ProductsFoundLocallyAreQueriedWithTheirLocalVersion)
{
    Velmora::Testing::TemporaryFolder profile;
    environment.Set("UPDATER_PROFILE_DIR", profile.Path().string());
    fs::create_directories(profile.Path() / "A");
    WriteFile(profile.Path() / "A" / "app.exe", "no version resource");
    const fs::path definitions = profile.Path() / "scanner.json";
    WriteFile(definitions, R"({"scanner": [
        {"name": "A", "sku": "A", "rules": [{"file": "<user>\\A\\app.exe"}]},
        {"name": "C", "sku": "C", "rules": [{"file": "<user>\\C\\app.exe"}]}]})");
    Publish(Release("A"));
    Publish(Release("B"));
    manager = std::make_unique<UpdateManager>(definitions.string(),
                                              "127.0.0.1:" + std::to_string(server.Port()));

    manager->RefreshProduct("A"); // found, though not listed
    EXPECT_EQ(manager->GetProduct("A").data.localVersion, "unknown");
    manager->RefreshProduct("C"); // neither found nor listed
    EXPECT_THROW(manager->GetProduct("C"), std::out_of_range);
    manager->SetProductList({"B"});
    manager->CreateData();
    EXPECT_EQ(manager->GetProducts().size(), 2u);
    EXPECT_EQ(manager->GetProduct("B").data.localVersion, "not_installed");
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(ManagerTest, InstallerFileIsTheLastSegmentOfTheUrlPathInTheDownloadsFolder)
{
    struct Case
    {
        std::string url;
        std::string name; // empty: no installer path at all
    };
    const Case cases[] = {
        {"http://host/dir/setup.exe", "setup.exe"},
        {"http://host/dir/setup.exe?x=1/y", "setup.exe"},
        {"http://user:secret@host/setup.exe#part", "setup.exe"},
        {"https://host/a%20b.exe", "a%20b.exe"},
        {"host/files/setup.exe", "setup.exe"},
        {"http://host/dir/", ""},
        {"http://host", ""},
        {"http://user:pass@host?x=/setup.exe", ""},
        {"http://host/dir/..", ""},
        {"http://host/.", ""},
        {"setup.exe", ""},
        {"", ""},
        // What a Windows file name cannot hold.
        {"http://host/setup\"", ""},
        {"http://host/\"setup.exe\"", ""},
        {"http://host/a<b.exe", ""},
        {"http://host/a>b.exe", ""},
        {"http://host/c:setup.exe", ""},
        {"http://host/a|b.exe", ""},
        {"http://host/a*b.exe", ""},
        {"http://host/dir\\setup.exe", ""},
        {"http://host/a\tb.exe", ""},
        {"http://host/a\x1f.exe", ""},
        {"http://host/a\x7f.exe", ""},
        {"http://host:8080/a b~!@$&'()+,;=[]{}^%\x80\xff.exe", "a b~!@$&'()+,;=[]{}^%\x80\xff.exe"},
        // The Downloads folder's lock.
        {"http://host/.updater.lock", ""},
        {"http://host/.updater.lock.exe", ".updater.lock.exe"},
    };
    for (const Case& c : cases)
    {
        const fs::path expected = c.name.empty() ? fs::path() : Downloads() / c.name;
        EXPECT_EQ(UpdateManager::InstallerPathForUrl(c.url), expected) << c.url;
    }

    // Without a usable Downloads folder there is no path, never one in the current folder; the
    // problem says why.
    const std::string tooLong = "/" + std::string(300, 'd');
    const std::pair<std::string, std::string> folders[] = {
        {"relative/Downloads",
         "the Downloads folder's path \"relative/Downloads\" is not absolute"},
        {tooLong, "the Downloads folder's path \"" + tooLong + "\" is longer than 259 bytes"},
    };
    for (const auto& [folder, why] : folders)
    {
        environment.Set("UPDATER_DOWNLOADS_DIR", folder);
        std::string problem;
        EXPECT_EQ(UpdateManager::InstallerPathForUrl("http://host/setup.exe", &problem), fs::path())
            << folder;
        EXPECT_EQ(problem, why);
    }
    const std::string output = FinishLog();
    for (const auto& [folder, why] : folders)
        EXPECT_EQ(CountOf(output, "No Downloads folder for http://host/setup.exe: " + why), 1u);
    EXPECT_NE(output.find("No installer file name in http://host/dir/"), std::string::npos);
    EXPECT_NE(output.find("No installer file name in http://host/setup\""), std::string::npos);
    EXPECT_EQ(output.find("secret"), std::string::npos);
}

TEST_F(ManagerTest, NewProductStatusFollowsTheReleaseAndWhatIsOnDisk)
{
    struct Case
    {
        const char* what;
        std::function<void(ManagerTest&)> prepare;
        ProductStatus status;
        bool hasPath;
    };
    const Case cases[] = {
        {"no installer file yet", [](ManagerTest& t) { t.Publish(Release("A")); },
         Status::UpdateNeeded, true},
        {"confirmed installer on disk",
         [](ManagerTest& t)
         {
             t.Publish(Release("A"));
             t.PlaceConfirmedInstaller("A", Release("A").installer);
         },
         Status::InstallerAvailable, true},
        {"partial installer on disk",
         [](ManagerTest& t)
         {
             t.Publish(Release("A"));
             WriteFile(t.InstallerFile("A"), "partial");
         },
         Status::DownloadPaused, true},
        {"release for a later Windows",
         [](ManagerTest& t)
         {
             Release release("A");
             release.platformMin = "10.0";
             t.Publish(release);
         },
         Status::OsNotSupported, true},
        {"confirmed installer for a later Windows",
         [](ManagerTest& t)
         {
             Release release("A");
             release.platformMin = "10.0";
             t.Publish(release);
             t.PlaceConfirmedInstaller("A", release.installer);
         },
         Status::OsNotSupported, true},
        {"query fails", [](ManagerTest&) {}, Status::Unknown, false},
        {"URL without file name",
         [](ManagerTest& t)
         {
             Release release("A");
             release.url = "http://127.0.0.1:1/files/";
             t.Publish(release);
         },
         Status::Error, false},
        {"URL whose file name holds a quote",
         [](ManagerTest& t)
         {
             Release release("A");
             release.url = "http://127.0.0.1:1/files/setup\\\"";
             t.Publish(release);
         },
         Status::Error, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        c.prepare(*this);
        const ProductEntry& entry = Refresh("A");
        EXPECT_EQ(entry.installer.GetState(), c.status);
        EXPECT_EQ(!entry.installer.GetPath().empty(), c.hasPath);
        EXPECT_EQ(entry.installer.GetSize(),
                  c.status == Status::DownloadPaused ? static_cast<std::int64_t>(7) : 0);
        // Nothing is downloaded into, or deleted from, a product without an installer file.
        if (!c.hasPath)
        {
            WriteFile(Downloads() / "keep.txt", "keep");
            EXPECT_FALSE(Manager().LaunchDownload("A", true));
            EXPECT_TRUE(Manager().ResetDownload("A"));
            EXPECT_EQ(ReadFile(Downloads() / "keep.txt"), "keep");
            EXPECT_TRUE(fs::is_directory(Downloads()));
        }
        DestroyManager();
        server.AddAnswer(ApiPath("A"), 404, "");
    }
}

TEST_F(ManagerTest, ReleaseForAnotherWindowsStaysUnsupportedOnEveryRefresh)
{
    environment.Set("UPDATER_WINDOWS_VERSION", "6.1.1");
    Release release("A");
    release.platformMin = "6.2";
    Publish(release);
    Manager().SetProductList({"A"});
    const std::function<void()> refreshes[] = {
        [this] { Manager().RefreshProduct("A"); },
        [this] { Manager().RefreshProduct("A"); },
        [this] { Manager().CreateData(); },
    };
    for (const auto& refresh : refreshes)
    {
        refresh();
        EXPECT_EQ(StatusOf("A"), Status::OsNotSupported);
    }
    Manager().LaunchAll();
    EXPECT_EQ(StatusOf("A"), Status::OsNotSupported);

    // The same release on the Windows it asks for is needed.
    environment.Set("UPDATER_WINDOWS_VERSION", "6.2");
    Manager().RefreshProduct("A");
    EXPECT_EQ(StatusOf("A"), Status::UpdateNeeded);
    DestroyManager();
    for (const auto& request : server.Requests())
        EXPECT_NE(request.uri, InstallerRoute("A"));
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
}

// Every file in the folder with its size and digest.
std::map<std::string, std::string> FolderContents(const fs::path& folder)
{
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        const std::string bytes = ReadFile(entry.path());
        contents[entry.path().filename().string()] =
            std::to_string(bytes.size()) + " bytes, " + Md5Of(bytes);
    }
    return contents;
}

// Whether the release fits this Windows is decided before any file is looked at: whatever lies
// in Downloads, nothing is downloaded, offered, installed, changed or deleted. A product that is
// up to date stays so, and is not downloaded afresh either.
TEST_F(ManagerTest, ReleaseForAnotherWindowsIsNeverDownloadedOrInstalledWhateverLiesInDownloads)
{
    Release release("A");
    release.platformMin = "10.0";
    const std::string partial = release.installer.substr(0, 5000);
    struct Case
    {
        const char* what;
        std::function<void(ManagerTest&)> place;
    };
    const Case cases[] = {
        {"nothing", [](ManagerTest&) {}},
        {"a partial download", [&](ManagerTest& t) { WriteFile(t.InstallerFile("A"), partial); }},
        {"an unrelated file", [](ManagerTest& t) { WriteFile(t.InstallerFile("A"), "unrelated"); }},
        {"the confirmed installer",
         [&](ManagerTest& t) { t.PlaceConfirmedInstaller("A", release.installer); }},
        {"a .confirm file without checksum",
         [&](ManagerTest& t)
         {
             WriteFile(t.InstallerFile("A"), release.installer);
             WriteFile(t.ConfirmFile("A"), R"({"size": "20000"})");
         }},
        {"a .confirm file of another size",
         [&](ManagerTest& t)
         {
             WriteFile(t.InstallerFile("A"), partial);
             WriteFile(t.ConfirmFile("A"), R"({"size": "20000"})");
         }},
    };
    Publish(release);
    // The local version, and the status that the release leaves it at.
    const std::pair<const char*, ProductStatus> products[] = {
        {"not_installed", Status::OsNotSupported},
        {"3.0.0.0", Status::UpToDate},
    };
    for (const auto& [local, status] : products)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + ", local version " + local);
            DestroyManager();
            fs::remove_all(Downloads());
            fs::create_directories(Downloads());
            c.place(*this);
            const auto before = FolderContents(Downloads());

            Manager().CheckProduct("A", local);
            EXPECT_EQ(StatusOf("A"), status);
            EXPECT_FALSE(Manager().LaunchDownload("A", false));
            EXPECT_FALSE(Manager().LaunchDownload("A", true));
            EXPECT_FALSE(Manager().LaunchInstall("A", true));
            Manager().LaunchAll();
            Manager().Update();
            Manager().CheckProduct("A", local);
            EXPECT_EQ(StatusOf("A"), status);
            DestroyManager();
            EXPECT_EQ(FolderContents(Downloads()), before);
        }
    }
    for (const auto& request : server.Requests())
        EXPECT_NE(request.uri, InstallerRoute("A"));
}

// A library caller whose install request meets a Windows that the release no longer fits: the
// request is refused, or the installer is not handed over, also when its file has gone.
TEST_F(ManagerTest, InstallOfAReleaseThatNoLongerFitsThisWindowsIsRefused)
{
    Release release("A");
    release.platformMin = "6.2";
    Publish(release);
    struct Case
    {
        const char* what;
        bool requestedFirst; // else LaunchInstall comes after the change of Windows
        bool fileGone;
    };
    const Case cases[] = {
        {"requested, then handed over", true, false},
        {"requested, its file gone, then handed over", true, true},
        {"requested after the change", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DestroyManager();
        environment.Set("UPDATER_WINDOWS_VERSION", "6.2.0");
        PlaceConfirmedInstaller("A", release.installer);
        Refresh("A");
        ASSERT_EQ(StatusOf("A"), Status::InstallerAvailable);
        if (c.requestedFirst)
        {
            ASSERT_TRUE(Manager().LaunchInstall("A", true));
        }
        environment.Set("UPDATER_WINDOWS_VERSION", "6.1.0");
        if (c.fileGone)
            fs::remove(InstallerFile("A"));
        if (!c.requestedFirst)
        {
            EXPECT_FALSE(Manager().LaunchInstall("A", true));
        }
        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::OsNotSupported);
        EXPECT_FALSE(Manager().IsInstallRunning("A"));
        EXPECT_EQ(fs::exists(InstallerFile("A")), !c.fileGone);
    }
}

// However the download ends, a release that does not fit this Windows when it ends is neither
// offered nor downloaded: one for a later Windows heard of during the download, or the release
// downloaded once this Windows has left its range.
TEST_F(ManagerTest, DownloadThatEndsOnceItsReleaseIsNotForThisWindowsLeadsNowhere)
{
    // Warnings and errors only: every refusal is counted, none lost among the debug lines.
    log.emplace("update_manager=3");
    Release unsupported("A", "2.1.0.0", "/files/A-2.1.exe");
    unsupported.platformMin = "10.0";
    struct Case
    {
        const char* what;
        std::optional<Velmora::Testing::Fault> fault;
        bool badDigest; // the download does not match its release
    };
    const Case cases[] = {
        {"the job is verified", std::nullopt, false},
        {"the job pauses", Velmora::Testing::Fault::CutBody, false},
        {"the job fails", std::nullopt, true},
    };
    // A failed assertion ends its own case only.
    const auto check = [&](const Case& c, bool newRelease)
    {
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        environment.Set("UPDATER_WINDOWS_VERSION", "6.2.0");
        Release first("A");
        first.platformMin = "6.2";
        if (c.badDigest)
            first.checksum = std::string(32, '0');
        RouteOptions options;
        if (c.fault)
        {
            options.fault = *c.fault;
            options.cutAfter = 5000;
        }
        Publish(first, options);
        Refresh("A");
        ASSERT_TRUE(Manager().LaunchDownload("A", false));
        // The manager takes up the job's end at its next update, after this change.
        WaitForDownload("A");
        if (newRelease)
        {
            Publish(unsupported);
            Manager().RefreshProduct("A");
            ASSERT_EQ(StatusOf("A"), Status::DownloadInProgress);
        }
        else
            environment.Set("UPDATER_WINDOWS_VERSION", "6.1.0");

        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::OsNotSupported);
        if (newRelease)
        {
            EXPECT_FALSE(fs::exists(InstallerFile("A")));
        }
        Manager().LaunchAll();
        EXPECT_FALSE(Manager().LaunchInstall("A", true));
        EXPECT_FALSE(Manager().LaunchDownload("A", false));
        EXPECT_FALSE(Manager().LaunchDownload("A", true));
        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::OsNotSupported);
        DestroyManager();
        for (const auto& request : server.Requests())
            EXPECT_NE(request.uri, unsupported.url);
        EXPECT_FALSE(fs::exists(Downloads() / "A-2.1.exe"));
    };
    for (const bool newRelease : {true, false})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (newRelease ? ", a release for a later Windows heard"
                                                           : ", this Windows left the range"));
            check(c, newRelease);
        }
    }
    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, " Attempt to launch download for Product A (A) but its release is "
                              "not for this Windows"),
              12u);
}

TEST_F(ManagerTest, KnownProductMovesToTheNewUrlOfANewRelease)
{
    // The same whether or not a failed query came between the two releases.
    for (const bool queryFailsFirst : {false, true})
    {
        SCOPED_TRACE(queryFailsFirst ? "query failed first" : "no failed query");
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        Publish(Release("A"));
        WriteFile(InstallerFile("A"), "partial");
        ASSERT_EQ(Refresh("A").installer.GetState(), Status::DownloadPaused);
        Release moved("B");
        PlaceConfirmedInstaller("B", moved.installer);
        Publish(moved);
        ASSERT_EQ(Refresh("B").installer.GetState(), Status::InstallerAvailable);
        Manager().SetProductList({"A", "B"});
        if (queryFailsFirst)
        {
            server.AddAnswer(ApiPath("A"), 500, "");
            server.AddAnswer(ApiPath("B"), 500, "");
            Manager().CreateData();
        }

        Release newA("A", "2.1.0.0", "/files/A-2.1.exe");
        Publish(newA);
        Release newB("B", "2.1.0.0", "/files/B-2.1.exe");
        newB.installer = std::string(15000, 'n');
        Publish(newB);
        Manager().RefreshProduct("A");
        Manager().RefreshProduct("B");

        // The partial file is the previous release's: deleted.
        const Installer& paused = Manager().GetProduct("A").installer;
        EXPECT_EQ(paused.GetPath(), Downloads() / "A-2.1.exe");
        EXPECT_EQ(paused.GetUrl(), server.Url("/files/A-2.1.exe"));
        EXPECT_EQ(paused.GetState(), Status::UpdateNeeded);
        EXPECT_EQ(Manager().GetProduct("A").data.latestVersion, "2.1.0.0");
        EXPECT_FALSE(fs::exists(InstallerFile("A")));

        const Installer& available = Manager().GetProduct("B").installer;
        EXPECT_EQ(available.GetPath(), Downloads() / "B-2.1.exe");
        EXPECT_EQ(available.GetUrl(), server.Url("/files/B-2.1.exe"));
        EXPECT_EQ(available.GetState(), Status::UpdateNeeded);
        EXPECT_TRUE(fs::exists(InstallerFile("B"))); // the old file is left alone
    }
}

TEST_F(ManagerTest, FileIsOfferedOnlyWhenItsConfirmFileRecordsTheRelease)
{
    Release previous("A", "2.0.0.0", "/v1/A.exe");
    previous.installer = std::string(20000, 'p');
    const Release next("A", "2.1.0.0", "/v2/A.exe"); // another folder, the same file name
    struct Case
    {
        const char* what;
        // Leaves the previous release's installer confirmed in Downloads/A.exe.
        std::function<void(ManagerTest&)> before;
        Release release; // then published and refreshed
        const char* local;
        std::string file;
        bool offered; // when not, both files go and the release is downloaded
    };
    const Case cases[] = {
        {"up to date, the installer kept",
         [&previous](ManagerTest& t)
         {
             t.Publish(previous);
             t.Manager().CheckProduct("A", "2.0.0.0");
             ASSERT_EQ(t.StatusOf("A"), Status::UpToDate);
         },
         next, "2.0.0.0", "A.exe", false},
        {"the install failed",
         [&previous](ManagerTest& t)
         {
             t.Publish(previous);
             t.Manager().CheckProduct("A", "1.0.0.0");
             ASSERT_EQ(t.StatusOf("A"), Status::InstallerAvailable);
             t.Manager().GetProduct("A").installer.SetState(Status::Error);
         },
         next, "1.0.0.0", "A.exe", false},
        {"a restart, the release republished at the same URL", [](ManagerTest&) {},
         Release("A", "2.1.0.0", "/v1/A.exe"), "1.0.0.0", "A.exe", false},
        // The file where the new release goes is already that release, confirmed.
        {"installed, the release's own file already confirmed",
         [&previous, &next](ManagerTest& t)
         {
             t.Publish(previous);
             t.Manager().CheckProduct("A", "1.0.0.0");
             t.Manager().GetProduct("A").installer.SetState(Status::InstallComplete);
             WriteFile(t.Downloads() / "A-2.1.exe", next.installer);
             WriteFile(t.Downloads() / "A-2.1.exe.confirm",
                       R"({"size": "20000", "checksum": ")" + Md5Of(next.installer) + "\"}");
         },
         Release("A", "2.1.0.0", "/v2/A-2.1.exe"), "1.0.0.0", "A-2.1.exe", true},
    };
    // A failed assertion ends its own case only.
    const auto check = [&](const Case& c)
    {
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        PlaceConfirmedInstaller("A", previous.installer);
        c.before(*this);
        Publish(c.release);
        const fs::path file = Downloads() / c.file;
        // Twice: a second refresh finds what the first left.
        for (int refresh = 0; refresh < 2; ++refresh)
        {
            Manager().CheckProduct("A", c.local);
            EXPECT_EQ(StatusOf("A"), c.offered ? Status::InstallerAvailable : Status::UpdateNeeded)
                << refresh;
            EXPECT_EQ(Manager().GetProduct("A").installer.GetPath(), file);
            EXPECT_EQ(fs::exists(file), c.offered);
            EXPECT_EQ(fs::exists(file.string() + ".confirm"), c.offered);
        }
        if (c.offered)
        {
            EXPECT_TRUE(ReadFile(file) == c.release.installer);
            return;
        }
        EXPECT_FALSE(Manager().LaunchInstall("A", true));
        Manager().LaunchAll();
        ASSERT_EQ(StatusOf("A"), Status::DownloadInProgress);
        WaitForDownload("A");
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "");
        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
        EXPECT_TRUE(ReadFile(file) == c.release.installer);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

// A new release where the old file lies drops that file, offered or with its install requested,
// also when its ".confirm" file no longer records it: kept, it would pass for a partial download
// of the new release.
TEST_F(ManagerTest, NewReleaseAtTheSamePathDropsTheOldFileAvailableOrRequested)
{
    const Release next = NewReleaseOfA(""); // the same route
    for (const bool requested : {false, true})
    {
        SCOPED_TRACE(requested ? "install requested" : "available");
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        Publish(Release("A"));
        PlaceConfirmedInstaller("A", Release("A").installer);
        Refresh("A");
        ASSERT_EQ(StatusOf("A"), Status::InstallerAvailable);
        if (requested)
        {
            ASSERT_TRUE(Manager().LaunchInstall("A", true));
        }
        WriteFile(InstallerFile("A"), "changed since it was confirmed");
        Publish(next);

        Manager().RefreshProduct("A");
        EXPECT_EQ(StatusOf("A"), Status::UpdateNeeded);
        EXPECT_FALSE(fs::exists(InstallerFile("A")));
        EXPECT_FALSE(fs::exists(ConfirmFile("A")));
        Manager().LaunchAll();
        WaitForDownload("A");
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "");
        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
        EXPECT_TRUE(ReadFile(InstallerFile("A")) == next.installer);
    }
}

TEST_F(ManagerTest, DownloadOfAnotherReleaseIsDroppedAndOneOfTheSameReleaseIsResumed)
{
    const Release old("A");
    const auto newRelease = NewReleaseOfA;
    // Where the old release's download stands when the next answer comes. A paused or failed
    // one holds its first 5,000 bytes, and so does a job that the server cuts there.
    enum class Before
    {
        NotDownloaded,
        Paused,
        Failed,
        Available,
        RunningThenPaused,
        RunningThenFailed, // the download does not match its digest
        RunningThenVerified,
    };
    struct Case
    {
        const char* what;
        Before before;
        bool queryFailsFirst;
        std::optional<Release> next; // nullopt: the old release again
        ProductStatus afterNews;     // once that refresh and the next update have run
        std::string file;            // the installer file that the next download writes
        std::string range;           // of that download
    };
    const Case cases[] = {
        {"not downloaded yet, same URL with another digest", Before::NotDownloaded, false,
         newRelease(""), Status::UpdateNeeded, "A.exe", ""},
        {"paused, release at another URL", Before::Paused, false, newRelease("/files/A-2.1.exe"),
         Status::UpdateNeeded, "A-2.1.exe", ""},
        {"paused, release at a URL of the same file name", Before::Paused, false,
         newRelease("/v2/A.exe"), Status::UpdateNeeded, "A.exe", ""},
        {"paused, same URL with another digest", Before::Paused, false, newRelease(""),
         Status::UpdateNeeded, "A.exe", ""},
        {"failed, same URL with another digest", Before::Failed, false, newRelease(""),
         Status::UpdateNeeded, "A.exe", ""},
        {"available, same URL with another digest", Before::Available, false, newRelease(""),
         Status::UpdateNeeded, "A.exe", ""},
        {"paused, query failed, then the same release", Before::Paused, true, std::nullopt,
         Status::DownloadPaused, "A.exe", "bytes=5000-"},
        {"failed, query failed, then the same release", Before::Failed, true, std::nullopt,
         Status::DownloadPaused, "A.exe", "bytes=5000-"},
        {"paused, query failed, then same URL with another digest", Before::Paused, true,
         newRelease(""), Status::UpdateNeeded, "A.exe", ""},
        {"paused, query failed, then a release at another URL", Before::Paused, true,
         newRelease("/files/A-2.1.exe"), Status::UpdateNeeded, "A-2.1.exe", ""},
        {"failed, query failed, then a release at another URL", Before::Failed, true,
         newRelease("/files/A-2.1.exe"), Status::UpdateNeeded, "A-2.1.exe", ""},
        {"available, query failed, then same URL with another digest", Before::Available, true,
         newRelease(""), Status::UpdateNeeded, "A.exe", ""},
        {"downloading the same release, the job pauses", Before::RunningThenPaused, false,
         std::nullopt, Status::DownloadPaused, "A.exe", "bytes=5000-"},
        {"downloading, query failed, then the same release, the job pauses",
         Before::RunningThenPaused, true, std::nullopt, Status::DownloadPaused, "A.exe",
         "bytes=5000-"},
        {"downloading, same URL with another digest, the job pauses", Before::RunningThenPaused,
         false, newRelease(""), Status::UpdateNeeded, "A.exe", ""},
        {"downloading, release at another URL, the job pauses", Before::RunningThenPaused, false,
         newRelease("/files/A-2.1.exe"), Status::UpdateNeeded, "A-2.1.exe", ""},
        {"downloading, release at another URL, the job fails", Before::RunningThenFailed, false,
         newRelease("/files/A-2.1.exe"), Status::UpdateNeeded, "A-2.1.exe", ""},
        // Not offered: the new release's download starts at once.
        {"downloading, same URL with another digest, the job completes",
         Before::RunningThenVerified, false, newRelease(""), Status::DownloadInProgress, "A.exe",
         ""},
    };
    // A failed assertion ends its own case only.
    const auto check = [this, &old](const Case& c)
    {
        const bool running = c.before == Before::RunningThenPaused ||
                             c.before == Before::RunningThenFailed ||
                             c.before == Before::RunningThenVerified;
        Release first = old;
        if (c.before == Before::RunningThenFailed)
            first.checksum = std::string(32, '0');
        RouteOptions cut;
        if (c.before == Before::RunningThenPaused)
        {
            cut.fault = Velmora::Testing::Fault::CutBody;
            cut.cutAfter = 5000;
            cut.faultCount = 1;
        }
        Publish(first, cut);
        if (c.before == Before::Available)
            PlaceConfirmedInstaller("A", old.installer);
        else if (!running && c.before != Before::NotDownloaded)
            WriteFile(InstallerFile("A"), old.installer.substr(0, 5000));
        Refresh("A");
        if (c.before == Before::Failed)
            Manager().GetProduct("A").installer.SetState(Status::DownloadError);
        if (running)
        {
            // Ended on the worker; the manager takes that up at its next update, below.
            ASSERT_TRUE(Manager().LaunchDownload("A", false));
            WaitForDownload("A");
        }

        if (c.queryFailsFirst)
        {
            server.AddAnswer(ApiPath("A"), 500, "");
            Manager().RefreshProduct("A");
            EXPECT_EQ(StatusOf("A"), running ? Status::DownloadInProgress : Status::Unknown);
            EXPECT_TRUE(fs::exists(InstallerFile("A"))); // a failed query keeps the file
        }
        Publish(c.next ? *c.next : old);
        Manager().RefreshProduct("A");
        Manager().Update();
        const Installer& installer = Manager().GetProduct("A").installer;
        EXPECT_EQ(installer.GetState(), c.afterNews);
        EXPECT_EQ(installer.GetPath(), Downloads() / c.file);
        if (!c.next)
        {
            EXPECT_EQ(fs::file_size(InstallerFile("A")), 5000u);
        }
        else if (c.afterNews != Status::DownloadInProgress)
        {
            // The old release's bytes are not kept.
            EXPECT_FALSE(fs::exists(InstallerFile("A")));
            EXPECT_FALSE(fs::exists(ConfirmFile("A")));
        }

        if (c.afterNews != Status::DownloadInProgress)
        {
            ASSERT_TRUE(Manager().LaunchDownload("A", false));
        }
        WaitForDownload("A");
        EXPECT_EQ(server.LastRequest().headers.get("Range", ""), c.range);
        Manager().Update();
        EXPECT_EQ(installer.GetState(), Status::InstallerAvailable);
        const Release& expected = c.next ? *c.next : old;
        EXPECT_TRUE(ReadFile(Downloads() / c.file) == expected.installer);
        if (c.file != "A.exe")
        {
            EXPECT_FALSE(fs::exists(InstallerFile("A")));
        }
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        check(c);
    }
}

TEST_F(ManagerTest, VerifiedDownloadAfterAFailedQueryAsksAgainBeforeItIsOffered)
{
    const Release old("A");
    struct Case
    {
        const char* what;
        std::optional<Release> next; // what the server names by the job's end; nullopt: old
        std::string file;
    };
    const Case cases[] = {
        {"the same release", std::nullopt, "A.exe"},
        {"same URL with another digest", NewReleaseOfA(""), "A.exe"},
        {"a release at another URL", NewReleaseOfA("/files/A-2.1.exe"), "A-2.1.exe"},
    };
    // A failed assertion ends its own case only.
    const auto check = [&](const Case& c)
    {
        DestroyManager();
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        Publish(old);
        Refresh("A");
        ASSERT_TRUE(Manager().LaunchDownload("A", false));
        WaitForDownload("A");
        server.AddAnswer(ApiPath("A"), 500, "");
        Manager().RefreshProduct("A");
        ASSERT_EQ(StatusOf("A"), Status::DownloadInProgress);
        const Release& expected = c.next ? *c.next : old;
        Publish(expected);
        events.Take();

        Manager().Update();
        const Installer& installer = Manager().GetProduct("A").installer;
        EXPECT_EQ(installer.GetPath(), Downloads() / c.file);
        if (c.next)
        {
            // Superseded: not offered, and the new release's download has started.
            EXPECT_EQ(installer.GetState(), Status::DownloadInProgress);
            EXPECT_EQ(events.Take(), (Events{"list"}));
            if (c.file != "A.exe")
            {
                EXPECT_FALSE(fs::exists(InstallerFile("A")));
            }
            EXPECT_FALSE(fs::exists(ConfirmFile("A")));
            WaitForDownload("A");
            Manager().Update();
        }
        else
        {
            EXPECT_EQ(events.Take(), (Events{"list", "done A 100", "changed A"}));
        }
        EXPECT_EQ(installer.GetState(), Status::InstallerAvailable);
        EXPECT_TRUE(ReadFile(Downloads() / c.file) == expected.installer);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

TEST_F(ManagerTest, LaunchDownloadResumesRestartsOrRefusesByStatus)
{
    Release release("A");
    RouteOptions cut;
    cut.fault = Velmora::Testing::Fault::CutBody;
    cut.cutAfter = 5000;
    cut.faultCount = 1;
    Publish(release, cut);
    Refresh("A");

    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    EXPECT_EQ(StatusOf("A"), Status::DownloadInProgress);
    EXPECT_FALSE(Manager().LaunchDownload("A", false)); // already at 3
    WaitForDownload("A");
    Manager().Update();
    ASSERT_EQ(StatusOf("A"), Status::DownloadPaused);

    // Paused: resumed from the partial file's size.
    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    WaitForDownload("A");
    EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "bytes=5000-");
    Manager().Update();
    EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
    EXPECT_EQ(ReadFile(InstallerFile("A")), release.installer);

    // Available: refused without force.
    EXPECT_FALSE(Manager().LaunchDownload("A", false));

    // Failed: the bad file is deleted and the download starts again from 0.
    Manager().GetProduct("A").installer.SetState(Status::DownloadError);
    WriteFile(InstallerFile("A"), "corrupt");
    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    WaitForDownload("A");
    EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "");
    EXPECT_EQ(ReadFile(InstallerFile("A")), release.installer);

    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, " Launch download for Product A (A)"), 3u);
    EXPECT_EQ(CountOf(output, " Attempt to launch download for Product A (A) but status is "
                              "download in progress"),
              1u);
    EXPECT_EQ(CountOf(output, " Attempt to launch download for Product A (A) but status is "
                              "installer available"),
              1u);
}

TEST_F(ManagerTest, DownloadIntoAReadOnlyFolderFailsAndTheNextOneWorks)
{
    const Release release("A");
    Publish(release);
    Refresh("A");
    {
        Velmora::Testing::ReadOnlyFolder readOnly(Downloads());
        if (!readOnly.Works())
            GTEST_SKIP() << "needs root for the immutable flag";
        ASSERT_TRUE(Manager().LaunchDownload("A", false));
        WaitForDownload("A");
        Manager().Update();
        EXPECT_EQ(StatusOf("A"), Status::DownloadError);
        EXPECT_EQ(events.Take(), (Events{"changed A"}));
    }
    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    WaitForDownload("A");
    Manager().Update();
    EXPECT_EQ(StatusOf("A"), Status::InstallerAvailable);
    EXPECT_EQ(ReadFile(InstallerFile("A")), release.installer);
}

TEST_F(ManagerTest, CommandsThatStopADownloadAlsoStopAJobThatHasNotBegun)
{
    const Release release("A");
    Publish(release);
    struct Case
    {
        const char* what;
        std::function<void(ManagerTest&)> command;
        std::function<void(ManagerTest&)> check;
        std::size_t installerRequests;
    };
    const Case cases[] = {
        {"a second forced download",
         [](ManagerTest& t) { ASSERT_TRUE(t.Manager().LaunchDownload("A", true)); },
         [&release](ManagerTest& t)
         {
             t.WaitForDownload("A");
             t.Manager().Update();
             EXPECT_EQ(t.StatusOf("A"), Status::InstallerAvailable);
             EXPECT_TRUE(ReadFile(t.InstallerFile("A")) == release.installer);
             EXPECT_TRUE(fs::exists(t.ConfirmFile("A")));
         },
         1},
        {"a stop that waits",
         [](ManagerTest& t) { ASSERT_TRUE(t.Manager().StopDownload("A", true)); },
         [](ManagerTest& t)
         {
             EXPECT_EQ(t.Manager().GetProduct("A").downloader->GetState(),
                       DownloaderStateCode::Stopped);
             t.Manager().Update();
             EXPECT_EQ(t.StatusOf("A"), Status::DownloadPaused);
         },
         0},
        {"a reset", [](ManagerTest& t) { ASSERT_TRUE(t.Manager().ResetDownload("A")); },
         [](ManagerTest& t) {
             EXPECT_EQ(t.Manager().GetProduct("A").downloader->GetState(),
                       DownloaderStateCode::Stopped);
         },
         0},
        {"the product dropped by a rescan",
         [](ManagerTest& t)
         {
             t.Manager().SetProductList({});
             t.Manager().CreateData();
         },
         [](ManagerTest& t) { EXPECT_TRUE(t.Manager().GetProducts().empty()); }, 0},
    };
    log.reset();
    log.emplace("update_manager=1,download=0");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::create_directories(Downloads());
        const std::size_t before = server.RequestCount();
        {
            // The product's worker is held at its start until the command has asked the
            // driver to stop (the forced download's own reset asks first), so the first job
            // is surely queued then.
            LogGate gate("ActiveDownloader Start Thread", " asked to stop", 2);
            Refresh("A");
            ASSERT_TRUE(Manager().LaunchDownload("A", true));
            c.command(*this);
            // Neither the first job nor a later one writes a file that was not asked for.
            if (c.installerRequests == 0)
            {
                EXPECT_FALSE(fs::exists(InstallerFile("A")));
            }
            c.check(*this);
            DestroyManager(); // runs whatever is still queued
        }
        std::size_t installerRequests = 0;
        const std::vector<Velmora::Testing::RecordedRequest> requests = server.Requests();
        for (std::size_t index = before; index < requests.size(); ++index)
            installerRequests += requests[index].uri == InstallerRoute("A") ? 1 : 0;
        EXPECT_EQ(installerRequests, c.installerRequests);
    }
}

TEST_F(ManagerTest, ForcedDownloadOfAnUpToDateProductStartsAfresh)
{
    Release release("A");
    Publish(release);
    PlaceConfirmedInstaller("A", "old installer");
    Manager().CheckProduct("A", "3.0.0.0");
    ASSERT_EQ(StatusOf("A"), Status::UpToDate);

    EXPECT_FALSE(Manager().LaunchDownload("A", false));
    ASSERT_TRUE(Manager().LaunchDownload("A", true));
    EXPECT_EQ(StatusOf("A"), Status::DownloadInProgress);
    WaitForDownload("A");
    EXPECT_EQ(server.LastRequest().headers.get("Range", ""), "");
    EXPECT_EQ(ReadFile(InstallerFile("A")), release.installer);
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));

    const std::string output = FinishLog();
    EXPECT_NE(output.find(" Attempt to launch download for Product A (A) but status is up-to-date"),
              std::string::npos);
}

TEST_F(ManagerTest, LaunchInstallOnlyFromAnAvailableInstaller)
{
    Publish(Release("A"));
    PlaceConfirmedInstaller("A", Release("A").installer);
    Refresh("A");

    ASSERT_TRUE(Manager().LaunchInstall("A", true));
    EXPECT_EQ(StatusOf("A"), Status::InstallerStart);
    EXPECT_TRUE(Manager().GetProduct("A").installer.IsSilent());
    EXPECT_FALSE(Manager().LaunchInstall("A", false));
    EXPECT_TRUE(Manager().GetProduct("A").installer.IsSilent());

    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "Launch installer for Product A (A)"), 1u);
    EXPECT_EQ(CountOf(output, "Attempt to launch installer for Product A (A) but installer is not "
                              "available."),
              1u);
}

TEST_F(ManagerTest, ResetDeletesTheInstallerAndItsConfirmFileButNeverAFolder)
{
    Publish(Release("A"));
    PlaceConfirmedInstaller("A", Release("A").installer);
    ASSERT_EQ(Refresh("A").installer.GetState(), Status::InstallerAvailable);
    ASSERT_TRUE(Manager().ResetDownload("A"));
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
    EXPECT_EQ(StatusOf("A"), Status::UpdateNeeded);
    EXPECT_TRUE(Manager().ResetDownload("A")); // nothing to delete is no error

    fs::create_directories(InstallerFile("A") / "inside");
    EXPECT_FALSE(Manager().ResetDownload("A"));
    EXPECT_TRUE(fs::is_directory(InstallerFile("A") / "inside"));
    fs::remove_all(InstallerFile("A"));
    fs::create_directories(ConfirmFile("A"));
    WriteFile(InstallerFile("A"), "partial");
    EXPECT_FALSE(Manager().ResetDownload("A"));
    EXPECT_TRUE(fs::is_directory(ConfirmFile("A")));

    const std::string output = FinishLog();
    EXPECT_NE(output.find("Will not delete " + InstallerFile("A").string() + ": it is a folder"),
              std::string::npos);
    EXPECT_NE(output.find("Will not delete " + ConfirmFile("A").string() + ": it is a folder"),
              std::string::npos);
}

TEST_F(ManagerTest, CommandsOnAnUnknownSkuOrAnEntryWithoutDriverFailCleanly)
{
    Publish(Release("A"));
    Refresh("A");
    Manager().GetProduct("A").installer.SetState(Status::UpToDate);
    // Entries without download driver: one whose download is needed, one "in progress".
    Manager().GetProducts()["X"].installer.SetState(Status::UpdateNeeded);
    Manager().GetProducts()["Y"].installer.SetState(Status::DownloadInProgress);

    for (const std::string sku : {"unknown", "X", "Y"})
    {
        SCOPED_TRACE(sku);
        EXPECT_FALSE(Manager().LaunchDownload(sku, true));
        EXPECT_FALSE(Manager().LaunchDownload(sku, false));
        EXPECT_FALSE(Manager().LaunchInstall(sku, true));
        EXPECT_FALSE(Manager().StopDownload(sku, true));
        EXPECT_FALSE(Manager().ResetDownload(sku));
        EXPECT_FALSE(Manager().IsDownloading(sku));
    }
    Manager().LaunchAll();
    Manager().Update();
    EXPECT_EQ(StatusOf("Y"), Status::DownloadInProgress);
    EXPECT_EQ(events.Take(), (Events{}));

    EXPECT_THROW(Manager().GetProduct("unknown"), std::out_of_range);
    EXPECT_EQ(&Manager().GetProductByIndex(0), &Manager().GetProduct("A"));
    EXPECT_EQ(&Manager().GetProductByIndex(2), &Manager().GetProduct("Y"));
    EXPECT_THROW(Manager().GetProductByIndex(3), std::out_of_range);
    EXPECT_THROW(Manager().GetProductByIndex(-1), std::out_of_range);

    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "Could not find product info for unknown while launching download"),
              2u);
    EXPECT_EQ(CountOf(output, "Could not find product info for unknown while launching install"),
              1u);
    EXPECT_EQ(CountOf(output, "Could not find product info for unknown while stopping download"),
              2u);
}

TEST_F(ManagerTest, CreateDataKeepsListedProductsAndRemovesTheRest)
{
    Publish(Release("A"));
    Publish(Release("B"));
    Manager().SetProductList({"A", "B"});
    Manager().CreateData();
    EXPECT_EQ(events.Take(), (Events{"changed A", "changed B", "list"}));
    const auto* driverA = Manager().GetProduct("A").downloader.get();

    Manager().SetProductList({"A"});
    Manager().CreateData();
    EXPECT_EQ(events.Take(), (Events{"list"}));
    EXPECT_EQ(Manager().GetProducts().size(), 1u);
    EXPECT_EQ(Manager().GetProduct("A").downloader.get(), driverA);
    EXPECT_NE(FinishLog().find("Create update manager data"), std::string::npos);
}

TEST_F(ManagerTest, DumpShowsEveryProductWithoutUserInfo)
{
    Release release("A");
    release.url = "http://user:secret@127.0.0.1:1/files/A.exe";
    Publish(release);
    Refresh("A");
    const std::string output = FinishLog();
    const std::string expected = "Data for Product A:\n"
                                 "  URL:            http://127.0.0.1:1/files/A.exe\n"
                                 "  SKU:            A\n"
                                 "  Local version:  not_installed\n"
                                 "  Latest Version: 2.0.0.0\n"
                                 "  Installer File: " +
                                 InstallerFile("A").string() +
                                 "\n"
                                 "  Status:         update needed\n";
    EXPECT_NE(output.find("  Local computed data:"), std::string::npos);
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_EQ(output.find("secret"), std::string::npos);
}

TEST_F(ManagerTest, PeriodicUpdateLeavesSettledStatusesAloneAndAnnouncesACompletedInstallEachTick)
{
    Publish(Release("A"));
    Refresh("A");
    Installer& installer = Manager().GetProduct("A").installer;
    for (const ProductStatus status :
         {Status::Unknown, Status::UpToDate, Status::UpdateNeeded, Status::DownloadError,
          Status::OsNotSupported, Status::Error, 12, -1})
    {
        installer.SetState(status);
        Manager().Update();
        EXPECT_EQ(installer.GetState(), status);
        EXPECT_EQ(events.Take(), (Events{})) << status;
    }
    // A queued job that has not started: nothing yet.
    installer.SetState(Status::DownloadInProgress);
    Manager().Update();
    EXPECT_EQ(events.Take(), (Events{}));

    installer.SetState(Status::InstallComplete);
    for (int tick = 0; tick < 3; ++tick)
        Manager().Update();
    EXPECT_EQ(events.Take(), (Events{"changed A", "changed A", "changed A"}));
    // A handler that resets the download at 9: the change is logged and announced too.
    events.onChanged = [this](const std::string& sku) { Manager().ResetDownload(sku); };
    Manager().Update();
    EXPECT_EQ(events.Take(), (Events{"changed A", "changed A"}));
    const std::string output = FinishLog();
    EXPECT_EQ(CountOf(output, "State for product "), 1u);
    EXPECT_EQ(CountOf(output, "Product AA switch from install complete to update needed"), 1u);
}

TEST_F(ManagerTest, HandlerThatRebuildsTheTableDuringTheUpdateEndsTheWalkCleanly)
{
    for (const std::string sku : {"A", "B"})
    {
        Publish(Release(sku));
        WriteFile(InstallerFile(sku), "partial");
    }
    Manager().SetProductList({"A", "B"});
    Manager().CreateData();
    ASSERT_EQ(StatusOf("B"), Status::DownloadPaused);
    events.Take();
    fs::remove(InstallerFile("A"));
    fs::remove(InstallerFile("B"));
    // A's change (4 to 2) makes the handler drop every product, B included.
    events.onChanged = [this](const std::string&)
    {
        Manager().SetProductList({});
        Manager().CreateData();
    };
    Manager().Update();
    EXPECT_EQ(events.Take(), (Events{"changed A", "list"}));
    EXPECT_TRUE(Manager().GetProducts().empty());
}

TEST_F(ManagerTest, VerifiedDownloadWithoutConfirmFileFollowsWhatIsOnDisk)
{
    const Release release("A");
    Publish(release);
    Refresh("A");
    fs::create_directories(ConfirmFile("A")); // where the ".confirm" file would go
    ASSERT_TRUE(Manager().LaunchDownload("A", false));
    WaitForDownload("A");
    Manager().Update();
    EXPECT_EQ(StatusOf("A"), Status::DownloadPaused);
    EXPECT_EQ(Manager().GetProduct("A").installer.GetSize(),
              static_cast<std::int64_t>(release.installer.size()));
    EXPECT_EQ(events.Take(), (Events{"done A 100", "changed A"}));
}

TEST_F(ManagerTest, BadResourcesServersEndInUnknownAndTheNextRefreshWorks)
{
    const auto answer = [this](int status, const std::string& body)
    { return [this, status, body] { server.AddAnswer(ApiPath("A"), status, body); }; };
    RouteOptions slow;
    slow.fault = Velmora::Testing::Fault::StallBeforeHeaders;
    slow.stallFor = std::chrono::milliseconds(300);
    struct Case
    {
        const char* what;
        std::function<void()> serve;
        bool good;
    };
    const Case cases[] = {
        {"server error", answer(500, ""), false},
        {"garbage", answer(200, "{\"total\": 1, \"resources\": ["), false},
        {"another product's release",
         answer(200, R"({"total": 1, "resources": [{"product_sku": "B", "version": "2.0"}]})"),
         false},
        {"slow but good", [this, slow] { Publish(Release("A"), {}, slow); }, true},
    };
    for (const Case& c : cases)
    {
        c.serve();
        const ProductEntry& entry = Refresh("A");
        EXPECT_EQ(entry.installer.GetState(), c.good ? Status::UpdateNeeded : Status::Unknown)
            << c.what;
        EXPECT_EQ(entry.data.latestVersion, c.good ? "2.0.0.0" : "") << c.what;
        EXPECT_EQ(entry.installer.GetPath(), c.good ? InstallerFile("A") : fs::path()) << c.what;
    }

    // A server that refuses connections; an SKU that is odd in a path or URL.
    const std::string odd = "odd sku/../?#";
    manager = std::make_unique<UpdateManager>(
        "", "127.0.0.1:" + std::to_string(Velmora::Testing::TestHttpServer::UnusedPort()));
    manager->SetProductList({odd});
    manager->RefreshProduct(odd);
    EXPECT_EQ(manager->GetProduct(odd).installer.GetState(), Status::Unknown);
    EXPECT_FALSE(manager->LaunchDownload(odd, true));
    manager.reset();
    Publish(Release("A"));
    EXPECT_EQ(Refresh("A").installer.GetState(), Status::UpdateNeeded);
}

} // namespace
