#pragma once

#include "Common/Events.h"
#include "UpdateManager/ProductEntry.h"
#include "UpdateManager/ProductEvents.h"
#include "UpdateManager/Releases/ProductData.h"
#include "UpdateManager/Versions/VersionScanner.h"

#include <boost/filesystem/path.hpp>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Velmora::UpdateManager
{

// Brings products up to date: finds their local and latest versions, downloads, verifies and
// confirms their installers, and hands them to the install thread. It has no thread and no
// lock of its own: every operation runs to its end on the calling thread, which must always
// be the same one. Listeners may call the commands from their event handlers.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>
{
public:
    using ProductTable = std::map<std::string, ProductEntry>;

    // server: the resources server, e.g. a host name without scheme; request URLs begin with it.
    UpdateManager(const std::string& scannerPath, const std::string& server);
    // Stops and joins the install thread (waiting for a running installer) before the
    // products' download drivers stop and join their workers.
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;

    // The SKUs that are queried as "not_installed" when they are not found locally.
    void SetProductList(const std::set<std::string>& skus);

    // Queries the SKU's latest release (blocking) and creates or updates its entry. A new
    // entry is announced by ProductChangedEvent; every refresh ends with
    // ProductListChangedEvent. The release is compared with the one that the product's file
    // belongs to: another (URL or digest) deletes a paused or failed download, or a complete
    // one where the new release's file goes. A failed query deletes nothing.
    void RefreshProduct(const std::string& sku);
    // RefreshProduct with the given local version, ignoring the scanner and the product list.
    void CheckProduct(const std::string& sku, const std::string& localVersion);
    // Rescans and requeries every product; entries that the result lacks are removed.
    void CreateData();

    // Throws std::out_of_range for an unknown SKU.
    ProductEntry& GetProduct(const std::string& sku);
    // The index-th entry in SKU order; throws std::out_of_range outside the table.
    ProductEntry& GetProductByIndex(int index);
    ProductTable& GetProducts() { return products; }

    // Starts a download at status 2, 4 (resumed) or 5 (restarted). force first stops any
    // running job and deletes the installer and its ".confirm" file, then downloads from the
    // start whatever the status. False, logged, when refused, also when another entry holds
    // the same file (AreFilesFree) and, forced or not, when the release is not for this Windows.
    bool LaunchDownload(const std::string& sku, bool force);
    // Requests the install of an available installer (status 6); the next Update hands it to
    // the install thread. Refused, forced or not, when the release is not for this Windows.
    bool LaunchInstall(const std::string& sku, bool silent);
    // Asks the product's download jobs, running or queued, to stop; with wait, returns once
    // none of them can write the file any more.
    bool StopDownload(const std::string& sku, bool wait);
    // Stops the download, deletes the installer and its ".confirm" file (never a folder) and
    // derives the status again.
    bool ResetDownload(const std::string& sku);
    // Starts every download that is needed or paused and requests every available install,
    // skipping an entry whose file another entry holds.
    void LaunchAll();
    bool IsDownloading(const std::string& sku) const;
    // Whether the install thread holds sku's installer: from its hand-over (in Update) until
    // OnInstallFinished has taken it back. Meanwhile the installer's own status is the install
    // thread's to change, and tells nothing of the outcome.
    bool IsInstallRunning(const std::string& sku) const;

    // The periodic step: advances every product from its download driver and its files,
    // hands requested installers to the install thread, and announces each status change. A
    // download that ends after another release was heard of is deleted, and when complete
    // replaced by a download of that release.
    void Update();
    // Takes at most one finished installer back from the install thread, announces it and
    // refreshes its product; one whose file was not the release stays "download error", and the
    // file goes with its ".confirm" file.
    void OnInstallFinished();

    void SetQueryServer(bool query) { queryServer = query; }

    // The latest release of each SKU (mapped to its local version), one record per SKU;
    // a SKU whose query failed keeps only its SKU and local version, and QueryProblem says why.
    std::map<std::string, ProductData>
    ProcessProductInfo(const std::map<std::string, std::string>& localVersions);
    // Why the last query of sku gave no release, in words: the server's address and the
    // connection's error, the answer's HTTP status, or what was wrong with the answer. Empty
    // when it gave one, or sku was never asked for.
    std::string QueryProblem(const std::string& sku) const;

    // The Downloads folder joined with the last segment of the URL's path (no user-info, query
    // or fragment). Empty when there is no usable Downloads folder (GetDownloadsFolder) or the
    // segment is empty, "." or "..", the name of the folder's lock (".updater.lock"), or holds
    // what a Windows file name cannot (one of "<>:|?*\ or a control character): such a
    // product has no installer file; problem, when given, then says which.
    static boost::filesystem::path InstallerPathForUrl(const std::string& url,
                                                       std::string* problem = nullptr);

private:
    void UpdateData(std::map<std::string, ProductData> results);
    void DumpLocalData() const;

    ProductEntry* Find(const std::string& sku);
    const ProductEntry* Find(const std::string& sku) const;
    // From the hand-over until OnInstallFinished takes it back, the install thread owns the
    // installer's run: nothing here changes its URL, path, files or status.
    bool IsWithInstallThread(const ProductEntry& entry) const;
    // Products whose URLs end in the same name share one installer file. False, logged, when
    // another entry's download job or requested or handed-over install holds the files that a
    // command of entry would write or delete.
    bool AreFilesFree(const ProductEntry& entry) const;
    void StartDownloadJob(ProductEntry& entry);
    void UpdateEntry(const std::string& sku);
    void AnnounceChange(const std::string& sku, ProductStatus old);
    bool UpdateDownload(const std::string& sku, ProductEntry& entry);
    // The entry's file belongs to another release than the latest: deletes it and its
    // ".confirm" file unless another entry holds them, takes the latest release's URL and
    // derives the status again (the caller first moves it off "download in progress").
    // True when both files are gone.
    bool DropOtherRelease(ProductEntry& entry);
    // Deletes the installer and its ".confirm" file unless another entry holds them; true when
    // both are gone.
    bool DeleteFiles(const ProductEntry& entry) const;
    // Derives the status from the latest release and the files (Installer::CheckState, against
    // the release's digest and Windows range), then settles it. A release for another Windows
    // is "not for this Windows" before any file is looked at.
    void DeriveStatus(ProductEntry& entry);
    // A complete file confirmed as another release goes, with its ".confirm" file, and the
    // status follows.
    void SettleStatus(ProductEntry& entry);
    // True when the installer is to be pushed to the install thread, once that is announced;
    // never for a release that is not for this Windows.
    bool HandOver(ProductEntry& entry);

    VersionScanner scanner;
    std::string server;
    ProductTable products;
    std::set<std::string> productList;
    bool queryServer = true;
    std::map<std::string, std::string> queryProblems;
    std::set<const Installer*> withInstallThread;
};

} // namespace Velmora::UpdateManager
