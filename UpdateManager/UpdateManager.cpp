#include "UpdateManager/UpdateManager.h"

#include "Common/Log.h"
#include "Common/Paths.h"
#include "Common/Timing.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Download/HttpDownloadClient.h"
#include "UpdateManager/Download/ResourcesAnswer.h"
#include "UpdateManager/Install/InstallThread.h"
#include "UpdateManager/Releases/ProductDescriptionFactory.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;
namespace Status = ProductStatusCode;

constexpr const char* Category = "update_manager";

CLog& Log()
{
    return *CSingleton<CLog>::GetInstance();
}

// Whether a Windows file name can hold c: not one of "<>:|?*\ nor a control character.
bool FitsWindowsFileName(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7F &&
           std::string_view("\"<>:|?*\\").find(c) == std::string_view::npos;
}

// The last segment of the URL's path, as it stands in the text. Without a scheme the download
// goes to "http://" + url, so such a text begins with the host. Empty when the segment cannot
// be a Windows file name, or is the name of the Downloads folder's lock, which a download would
// overwrite.
std::string InstallerFileName(const std::string& url)
{
    const std::string beforeQuery = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = beforeQuery.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    if (beforeQuery.find('/', authority) == std::string::npos)
        return {};
    const std::string name = beforeQuery.substr(beforeQuery.rfind('/') + 1);
    if (name == "." || name == ".." || name == Platform::FolderLockFileName ||
        !std::all_of(name.begin(), name.end(), FitsWindowsFileName))
        return {};
    return name;
}

// Deletes the file at file, if there is one; never a folder. False, logged, when it cannot.
bool RemoveInstallerFile(const fs::path& file)
{
    if (file.empty())
        return true;
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (status.type() == fs::file_not_found)
        return true;
    if (status.type() == fs::status_error)
    {
        Log().Error(Category, "Failed to delete ", file.string(), "(", error.message(), ")");
        return false;
    }
    if (fs::is_directory(status))
    {
        Log().Error(Category, "Will not delete ", file.string(), ": it is a folder");
        return false;
    }
    fs::remove(file, error);
    if (error)
    {
        Log().Error(Category, "Failed to delete ", file.string(), "(", error.message(), ")");
        return false;
    }
    return true;
}

// "  " + label, padded with spaces to 18 characters, so that the values line up.
std::string DumpLabel(const std::string& label)
{
    std::string text = "\n  " + label;
    text.resize(1 + 18, ' ');
    return text;
}

std::string Described(const ProductEntry& entry)
{
    return entry.data.name + " (" + entry.data.sku + ")";
}

// Whether two installers are one file (and so share their ".confirm" file too).
bool SharesFiles(const Installer& first, const Installer& second)
{
    return HasPlainFileName(first.GetPath()) && first.GetPath() == second.GetPath();
}

// Why a resources answer that arrived could not be read.
std::string AnswerProblem(const HttpDownloadClient& client, const std::string& url)
{
    const int code = client.GetResponseCode();
    if (code != 200 && code != 206)
        return "the resources server answered HTTP " + std::to_string(code) + " to " +
               UrlWithoutUserInfo(url);
    if (!client.GetProblem().empty())
        return client.GetProblem();
    return "the answer ended before its announced length";
}

// Why a release description was refused; the factory has printed a missing field's name.
std::string DescriptionProblem(const std::string& sku, const boost::property_tree::ptree& release)
{
    const boost::optional<std::string> described = release.get_optional<std::string>("product_sku");
    if (described && *described != sku)
        return "the answer describes the SKU \"" + *described + "\"";
    return "the release description lacks a required field, or one is unreadable";
}

// No download or install of a release that the running Windows cannot take: true when the
// status that would lead to one became "not for this Windows".
bool MarkUnsupportedOs(Installer& installer, const ProductData& release)
{
    const ProductStatus status = installer.GetState();
    const bool leadsToTheRelease =
        status == Status::UpdateNeeded || status == Status::DownloadPaused ||
        status == Status::DownloadError || status == Status::InstallerAvailable ||
        status == Status::InstallerStart;
    if (!leadsToTheRelease || release.IsOsSupported())
        return false;
    installer.SetState(Status::OsNotSupported);
    return true;
}

// Whether the latest release heard of is another than the one that the installer's file
// belongs to. A failed query brings none.
bool IsOtherRelease(const ProductEntry& entry)
{
    const ProductData& release = entry.data;
    return !release.url.empty() &&
           (release.url != entry.installer.GetUrl() ||
            (!entry.fileChecksum.empty() && !DigestsMatch(release.checksum, entry.fileChecksum)));
}

// The installer takes the latest release's URL, and the file that it names.
void TakeRelease(ProductEntry& entry)
{
    entry.installer.SetUrlAndPath(entry.data.url,
                                  UpdateManager::InstallerPathForUrl(entry.data.url));
    entry.fileChecksum = entry.data.checksum;
}

// Whether the installer file has reached the release's size.
bool IsFullSize(const ProductEntry& entry)
{
    boost::system::error_code error;
    const std::uintmax_t size = fs::file_size(entry.installer.GetPath(), error);
    return !error && entry.data.size > 0 && size >= entry.data.size;
}

// Whether the status and the installer file let a download job start.
bool IsDownloadable(const ProductEntry& entry)
{
    const ProductStatus status = entry.installer.GetState();
    return (status == Status::UpdateNeeded || status == Status::DownloadPaused) &&
           entry.downloader && HasPlainFileName(entry.installer.GetPath());
}

} // namespace

UpdateManager::UpdateManager(const std::string& scannerPath, const std::string& resourcesServer)
    : scanner(fs::path(scannerPath)), server(resourcesServer)
{
    Log().Info(Category, " Initialize UpdateManager");
}

UpdateManager::~UpdateManager()
{
    Log().Info(Category, " Terminate UpdateManager");
    // Joined before the entries go: the install thread may hold one of their installers.
    CSingleton<InstallThread>::GetInstance();
    CSingleton<InstallThread>::ReleaseInstance();
}

void UpdateManager::SetProductList(const std::set<std::string>& skus)
{
    productList = skus;
}

void UpdateManager::RefreshProduct(const std::string& sku)
{
    const std::pair<std::string, std::string> found = scanner.Search(sku);
    std::map<std::string, std::string> query;
    if (!found.first.empty())
        query.emplace(found.first, found.second);
    else if (productList.count(sku) != 0)
        query.emplace(sku, "not_installed");
    UpdateData(ProcessProductInfo(query));
}

void UpdateManager::CheckProduct(const std::string& sku, const std::string& localVersion)
{
    UpdateData(ProcessProductInfo({{sku, localVersion}}));
}

void UpdateManager::CreateData()
{
    Log().Info(Category, "Create update manager data");
    std::map<std::string, std::string> versions = scanner.ScanAll();
    for (const std::string& sku : productList)
        versions.emplace(sku, "not_installed");
    std::map<std::string, ProductData> results = ProcessProductInfo(versions);
    for (auto entry = products.begin(); entry != products.end();)
    {
        // An installer with the install thread stays until it has been taken back.
        if (results.count(entry->first) == 0 && !IsWithInstallThread(entry->second))
            entry = products.erase(entry);
        else
            ++entry;
    }
    UpdateData(std::move(results));
}

void UpdateManager::UpdateData(std::map<std::string, ProductData> results)
{
    for (auto& [key, description] : results)
    {
        const std::string sku = description.sku;
        ProductEntry* known = Find(sku);
        if (known == nullptr)
        {
            ProductEntry entry(description);
            entry.installer =
                Installer(description.url, InstallerPathForUrl(description.url), Status::Unknown,
                          description.localVersion, description.latestVersion, description.checksum,
                          description.IsOsSupported());
            SettleStatus(products.emplace(sku, std::move(entry)).first->second);
            EventSource<ProductChangedEvent>::Fire(ProductChangedEvent(sku));
            continue;
        }

        known->data = description;
        if (IsWithInstallThread(*known))
            continue;
        Installer& installer = known->installer;
        const bool newRelease = IsOtherRelease(*known);
        // A failed query has left status 0: with a release known again, the file on disk
        // counts as it did before, as the release it belongs to.
        if (newRelease && installer.GetState() == Status::Unknown)
        {
            installer.SetExpectedDigest(known->fileChecksum);
            installer.CheckState(description.localVersion, description.latestVersion);
        }
        const ProductStatus status = installer.GetState();
        // An install request outlives a refresh that brings no other release; without an
        // answer, the file is checked against the release it was confirmed as.
        if (status == Status::InstallerStart && !newRelease)
        {
            if (!description.url.empty())
                DeriveStatus(*known);
            if (description.url.empty() || installer.GetState() == Status::InstallerAvailable)
                installer.SetState(Status::InstallerStart);
            continue;
        }
        const bool keepsFile = status == Status::DownloadInProgress ||
                               status == Status::DownloadPaused ||
                               status == Status::InstallInProgress;
        // The partial or failed file, or a complete one where the new release goes, is the
        // previous release's: no resume, restart or install of it gives the new one.
        const bool staleFile =
            newRelease &&
            (status == Status::DownloadPaused || status == Status::DownloadError ||
             ((status == Status::InstallerAvailable || status == Status::InstallerStart) &&
              InstallerPathForUrl(description.url) == installer.GetPath()));
        if (staleFile)
            DropOtherRelease(*known);
        else if (newRelease && description.url != installer.GetUrl() && !keepsFile)
            TakeRelease(*known);
        DeriveStatus(*known);
    }
    DumpLocalData();
    EventSource<ProductListChangedEvent>::Fire(ProductListChangedEvent());
}

boost::filesystem::path UpdateManager::InstallerPathForUrl(const std::string& url,
                                                           std::string* problem)
{
    const std::string name = InstallerFileName(url);
    if (name.empty())
    {
        // A failed query leaves the URL empty; that product has no installer, said elsewhere.
        if (!url.empty())
            Log().Error(Category, "No installer file name in ", UrlWithoutUserInfo(url));
        if (problem != nullptr)
            *problem =
                "the installer URL \"" + UrlWithoutUserInfo(url) + "\" ends in no usable file name";
        return {};
    }
    std::string folder;
    std::string why;
    if (!GetDownloadsFolder(folder, why))
    {
        Log().Error(Category, "No Downloads folder for ", UrlWithoutUserInfo(url), ": ", why);
        if (problem != nullptr)
            *problem = why;
        return {};
    }
    return fs::path(folder) / name;
}

bool UpdateManager::LaunchDownload(const std::string& sku, bool force)
{
    ProductEntry* entry = Find(sku);
    if (entry == nullptr)
    {
        Log().Error(Category, "Could not find product info for ", sku, " while launching download");
        return false;
    }
    if (IsWithInstallThread(*entry))
    {
        Log().Warning(Category, " Attempt to launch download for ", Described(*entry),
                      " but its installer is with the install thread");
        return false;
    }
    if (!entry->downloader)
    {
        Log().Error(Category, " Attempt to launch download for ", Described(*entry),
                    " but it has no download driver");
        return false;
    }
    if (!HasPlainFileName(entry->installer.GetPath()))
    {
        Log().Error(Category, " Attempt to launch download for ", Described(*entry),
                    " but it has no installer file");
        return false;
    }

    if (!AreFilesFree(*entry))
        return false;

    Installer& installer = entry->installer;
    const ProductStatus before = installer.GetState();
    DeriveStatus(*entry);
    // Forced or not, whatever the status: an up-to-date product is not downloaded afresh either.
    if (!entry->data.IsOsSupported())
    {
        Log().Warning(Category, " Attempt to launch download for ", Described(*entry),
                      " but its release is not for this Windows");
        return false;
    }
    if (before == Status::DownloadError || force)
        ResetDownload(sku);
    const ProductStatus status = installer.GetState();
    if (!force && status != Status::UpdateNeeded && status != Status::DownloadPaused &&
        status != Status::DownloadError)
    {
        Log().Warning(Category, " Attempt to launch download for ", Described(*entry),
                      " but status is ", ProductStatusToString(status));
        return false;
    }
    Log().Info(Category, " Launch download for ", Described(*entry));
    StartDownloadJob(*entry);
    return true;
}

void UpdateManager::StartDownloadJob(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    entry.fileChecksum = entry.data.checksum;
    entry.downloader->Start(DownloaderBackgrounder::Data(
        installer.GetUrl(), installer.GetPath().string(), entry.data.checksum,
        static_cast<std::int64_t>(entry.data.size), installer.GetSize()));
    installer.SetState(Status::DownloadInProgress);
}

bool UpdateManager::LaunchInstall(const std::string& sku, bool silent)
{
    ProductEntry* entry = Find(sku);
    if (entry == nullptr)
    {
        Log().Warning(Category, "Could not find product info for ", sku,
                      " while launching install");
        return false;
    }
    if (IsWithInstallThread(*entry))
    {
        Log().Warning(Category, "Attempt to launch installer for ", Described(*entry),
                      " but its installer is with the install thread");
        return false;
    }
    if (MarkUnsupportedOs(entry->installer, entry->data))
    {
        Log().Warning(Category, "Attempt to launch installer for ", Described(*entry),
                      " but its release is not for this Windows");
        return false;
    }
    if (entry->installer.GetState() != Status::InstallerAvailable)
    {
        Log().Warning(Category, "Attempt to launch installer for ", Described(*entry),
                      " but installer is not available.");
        return false;
    }
    Log().Info(Category, "Launch installer for ", Described(*entry));
    entry->installer.SetSilent(silent);
    entry->installer.SetState(Status::InstallerStart);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, bool wait)
{
    ProductEntry* entry = Find(sku);
    if (entry == nullptr)
    {
        Log().Error(Category, "Could not find product info for ", sku, " while stopping download");
        return false;
    }
    if (!entry->downloader)
    {
        Log().Error(Category, "Could not stop download for ", Described(*entry),
                    ": it has no download driver");
        return false;
    }
    Log().Info(Category, "Stop download for ", Described(*entry));
    entry->downloader->Cancel(wait);
    return true;
}

bool UpdateManager::ResetDownload(const std::string& sku)
{
    ProductEntry* entry = Find(sku);
    if (entry != nullptr && IsWithInstallThread(*entry))
    {
        Log().Warning(Category, "Attempt to reset download for ", Described(*entry),
                      " but its installer is with the install thread");
        return false;
    }
    if (entry != nullptr && !AreFilesFree(*entry))
        return false;
    if (!StopDownload(sku, true))
        return false;
    try
    {
        Installer& installer = entry->installer;
        if (!HasPlainFileName(installer.GetPath()))
        {
            // No installer file of its own: its path is empty or names a folder.
            DeriveStatus(*entry);
            return true;
        }
        if (!RemoveInstallerFile(installer.GetPath()) ||
            !RemoveInstallerFile(installer.GetConfirmFilePath()))
            return false;
        DeriveStatus(*entry);
        return true;
    }
    catch (const std::exception& error)
    {
        Log().Error(Category, "Failed to reset download for ", Described(*entry), ": ",
                    error.what());
        return false;
    }
}

void UpdateManager::LaunchAll()
{
    for (auto& [sku, entry] : products)
    {
        if (IsWithInstallThread(entry))
            continue;
        const ProductStatus status = entry.installer.GetState();
        const bool download = IsDownloadable(entry);
        // Also against what this walk has started already.
        if ((!download && status != Status::InstallerAvailable) || !AreFilesFree(entry))
            continue;
        if (download)
            StartDownloadJob(entry);
        else
            entry.installer.SetState(Status::InstallerStart);
    }
}

bool UpdateManager::IsDownloading(const std::string& sku) const
{
    const ProductEntry* entry = Find(sku);
    return entry != nullptr && entry->downloader &&
           entry->downloader->GetState() == DownloaderStateCode::Running;
}

bool UpdateManager::IsInstallRunning(const std::string& sku) const
{
    const ProductEntry* entry = Find(sku);
    return entry != nullptr && IsWithInstallThread(*entry);
}

ProductEntry& UpdateManager::GetProduct(const std::string& sku)
{
    ProductEntry* entry = Find(sku);
    if (entry == nullptr)
        throw std::out_of_range("invalid map<K, T> key");
    return *entry;
}

ProductEntry& UpdateManager::GetProductByIndex(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= products.size())
        throw std::out_of_range("product index " + std::to_string(index) + " outside a table of " +
                                std::to_string(products.size()));
    return std::next(products.begin(), index)->second;
}

ProductEntry* UpdateManager::Find(const std::string& sku)
{
    const auto found = products.find(sku);
    return found == products.end() ? nullptr : &found->second;
}

const ProductEntry* UpdateManager::Find(const std::string& sku) const
{
    const auto found = products.find(sku);
    return found == products.end() ? nullptr : &found->second;
}

bool UpdateManager::IsWithInstallThread(const ProductEntry& entry) const
{
    return withInstallThread.count(&entry.installer) != 0;
}

bool UpdateManager::AreFilesFree(const ProductEntry& entry) const
{
    for (const auto& product : products)
    {
        const ProductEntry& other = product.second;
        if (&other == &entry || !SharesFiles(entry.installer, other.installer))
            continue;
        const ProductStatus status = other.installer.GetState();
        const char* holder = status == Status::DownloadInProgress ? "download"
                             : status == Status::InstallerStart || IsWithInstallThread(other)
                                 ? "install"
                                 : nullptr;
        if (holder == nullptr)
            continue;
        Log().Warning(Category, "Will not delete or write ", entry.installer.GetPath().string(),
                      " for ", Described(entry), ": it is held by the ", holder, " of ",
                      Described(other));
        return false;
    }
    return true;
}

void UpdateManager::DumpLocalData() const
{
    if (!Log().IsEnabled(Category, CLog::DebugLevel))
        return;
    Log().Debug(Category, "  Local computed data:");
    for (const auto& [sku, entry] : products)
        Log().Debug(Category, "Data for ", entry.data.name, ":", DumpLabel("URL:"),
                    UrlWithoutUserInfo(entry.data.url), DumpLabel("SKU:"), entry.data.sku,
                    DumpLabel("Local version:"), entry.data.localVersion,
                    DumpLabel("Latest Version:"), entry.data.latestVersion,
                    DumpLabel("Installer File:"), entry.installer.GetPath().string(),
                    DumpLabel("Status:"), ProductStatusToString(entry.installer.GetState()));
}

void UpdateManager::Update()
{
    // A handler may refresh or rebuild the table during the walk: walk the SKUs as they are
    // now and look each one up again.
    std::vector<std::string> skus;
    skus.reserve(products.size());
    for (const auto& product : products)
        skus.push_back(product.first);
    for (const std::string& sku : skus)
        UpdateEntry(sku);
}

void UpdateManager::UpdateEntry(const std::string& sku)
{
    ProductEntry* entry = Find(sku);
    // The install thread's result is announced by OnInstallFinished once it is taken back.
    if (entry == nullptr || IsWithInstallThread(*entry))
        return;
    const ProductStatus old = entry->installer.GetState();
    Installer* handedOver = nullptr;
    switch (old)
    {
    case Status::DownloadInProgress:
        if (!UpdateDownload(sku, *entry))
            return;
        break;
    case Status::DownloadPaused:
    case Status::InstallerAvailable:
        DeriveStatus(*entry);
        break;
    case Status::InstallerStart:
        if (HandOver(*entry))
            handedOver = &entry->installer;
        break;
    case Status::InstallComplete:
        EventSource<ProductChangedEvent>::Fire(ProductChangedEvent(sku));
        break;
    case Status::Unknown:
    case Status::UpToDate:
    case Status::UpdateNeeded:
    case Status::DownloadError:
    case Status::InstallInProgress:
    case Status::Error:
        break;
    default:
        return;
    }

    AnnounceChange(sku, old);
    // Pushed only once "install in progress" is announced: the install thread may end the run
    // at once. The ring takes it, as this thread, its only producer, found room.
    if (handedOver != nullptr)
        InstallThread::Enqueue(handedOver);
}

void UpdateManager::AnnounceChange(const std::string& sku, ProductStatus old)
{
    const ProductEntry* entry = Find(sku);
    if (entry == nullptr)
        return;
    // The status of a handed-over installer is the install thread's to change.
    const ProductStatus now =
        IsWithInstallThread(*entry) ? Status::InstallInProgress : entry->installer.GetState();
    if (now == old)
        return;
    Log().Info(Category, "State for product ", entry->data.name, sku, " switch from ",
               ProductStatusToString(old), " to ", ProductStatusToString(now));
    EventSource<ProductChangedEvent>::Fire(ProductChangedEvent(sku));
}

// False when the driver's state says nothing to announce.
bool UpdateManager::UpdateDownload(const std::string& sku, ProductEntry& entry)
{
    if (!entry.downloader)
        return false;
    const DownloaderState state = entry.downloader->GetState();
    switch (state)
    {
    case DownloaderStateCode::Idle:
        return true;
    case DownloaderStateCode::Running:
    {
        DownloadProgressEvent progress(sku);
        progress.progress = entry.downloader->GetProgress();
        EventSource<DownloadProgressEvent>::Fire(progress);
        return true;
    }
    case DownloaderStateCode::Stopped:
    case DownloaderStateCode::Unused:
    case DownloaderStateCode::Failed:
        entry.installer.SetState(state == DownloaderStateCode::Failed ? Status::DownloadError
                                                                      : Status::DownloadPaused);
        // A release published during the download: neither a resume nor a restart of this
        // file gives it.
        if (IsOtherRelease(entry))
            DropOtherRelease(entry);
        // Complete and still not the release: a resume would only ask for what lies past its
        // end, so the next download starts from zero.
        else if (state == DownloaderStateCode::Failed && IsFullSize(entry) && DeleteFiles(entry))
            Log().Info(Category, "The download ", entry.installer.GetPath().string(), " of ",
                       Described(entry), " is not the release: it is deleted");
        MarkUnsupportedOs(entry.installer, entry.data);
        return true;
    case DownloaderStateCode::Verified:
    {
        // A query that failed meanwhile: ask again before the file is offered, for a release
        // published during the download.
        if (entry.data.url.empty())
        {
            RefreshProduct(sku);
            ProductEntry* after = Find(sku);
            if (after != &entry || entry.installer.GetState() != Status::DownloadInProgress)
                return after != nullptr;
        }
        // A release published during the download: this file is not offered, the new release
        // is downloaded instead.
        if (IsOtherRelease(entry))
        {
            entry.installer.SetState(Status::DownloadPaused);
            if (DropOtherRelease(entry) && IsDownloadable(entry) && AreFilesFree(entry))
            {
                Log().Info(Category, " Launch download of the new release for ", Described(entry));
                StartDownloadJob(entry);
            }
            return true;
        }
        entry.installer.SetVerifiedFile(entry.downloader->GetVerifiedFile(),
                                        entry.downloader->GetChecksum());
        if (entry.installer.WriteConfirmFile(entry.downloader->GetChecksum()))
        {
            entry.installer.SetState(Status::InstallerAvailable);
            // The release may have left this Windows behind during the download.
            MarkUnsupportedOs(entry.installer, entry.data);
        }
        else
        {
            // Unconfirmed, the file is what is on disk says it is.
            entry.installer.SetState(Status::DownloadPaused);
            DeriveStatus(entry);
        }
        DownloadProgressEvent done(sku);
        done.progress = 100.0;
        done.done = true;
        EventSource<DownloadProgressEvent>::Fire(done);
        return true;
    }
    default:
        return false;
    }
}

bool UpdateManager::DropOtherRelease(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    const bool dropped = DeleteFiles(entry);
    if (dropped)
        Log().Info(Category, "New release for ", Described(entry),
                   ": the previous release's download ", installer.GetPath().string(),
                   " is deleted");
    TakeRelease(entry);
    DeriveStatus(entry);
    return dropped;
}

bool UpdateManager::DeleteFiles(const ProductEntry& entry) const
{
    return AreFilesFree(entry) && RemoveInstallerFile(entry.installer.GetPath()) &&
           RemoveInstallerFile(entry.installer.GetConfirmFilePath());
}

void UpdateManager::DeriveStatus(ProductEntry& entry)
{
    entry.installer.SetExpectedDigest(entry.data.checksum);
    entry.installer.SetReleaseForThisOs(entry.data.IsOsSupported());
    entry.installer.CheckState(entry.data.localVersion, entry.data.latestVersion);
    SettleStatus(entry);
}

void UpdateManager::SettleStatus(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    // Only the release is ever offered or resumed.
    if (installer.GetState() == Status::DownloadError && DeleteFiles(entry))
    {
        Log().Info(Category, "Installer ", installer.GetPath().string(), " of ", Described(entry),
                   " was confirmed as another release: it is deleted");
        installer.CheckState(entry.data.localVersion, entry.data.latestVersion);
    }
}

bool UpdateManager::HandOver(ProductEntry& entry)
{
    Installer& installer = entry.installer;
    if (MarkUnsupportedOs(installer, entry.data))
    {
        Log().Error(Category, "The release of ", Described(entry),
                    " is not for this Windows: its installer is not run");
        return false;
    }
    boost::system::error_code error;
    if (fs::status(installer.GetPath(), error).type() == fs::file_not_found)
    {
        // As the install thread would find it: the installer has to be downloaded again.
        Log().Error(Category, "Installer ", installer.GetPath().string(), " of ", Described(entry),
                    " does not exist");
        installer.SetState(Status::UpdateNeeded);
        return false;
    }
    if (!InstallThread::CanEnqueue())
    {
        Log().Error(Category, "The install thread did not take the installer of ", Described(entry),
                    "; it stays available");
        installer.SetState(Status::InstallerAvailable);
        return false;
    }
    // The ".confirm" file only says what the file was: the install thread makes sure that what
    // runs is the release, just before it starts the file. Without an answer since the
    // request, that is the release the file was confirmed as.
    installer.SetExpectedDigest(entry.data.url.empty() ? entry.fileChecksum : entry.data.checksum);
    installer.SetState(Status::InstallInProgress);
    withInstallThread.insert(&installer);
    return true;
}

void UpdateManager::OnInstallFinished()
{
    InstallThread* installThread = CSingleton<InstallThread>::GetInstance();
    if (!installThread->HasFinished())
        return;
    const Installer* finished = installThread->PopFinished();
    if (finished == nullptr)
        return;
    withInstallThread.erase(finished);
    // The entry whose own installer this is: paths may have been shared or changed meanwhile.
    const auto owner = std::find_if(products.begin(), products.end(),
                                    [finished](const auto& product)
                                    { return &product.second.installer == finished; });
    if (owner == products.end())
    {
        Log().Error(Category, " Could not find product information for ",
                    finished->GetPath().string(), " to process completed installer");
        return;
    }
    const std::string sku = owner->first;
    const ProductStatus result = finished->GetState();
    Log().Info(Category, "Installation of ", owner->second.data.name, finished->GetPath().string(),
               " complete with status ", ProductStatusToString(result));
    // A file that is not the release stays a download error, and goes with its ".confirm"
    // file: a refresh then finds a download to start from zero, not an available installer. A
    // file that another product holds keeps its installer for that product.
    if (result == Status::DownloadError && !DeleteFiles(owner->second))
        RemoveInstallerFile(finished->GetConfirmFilePath());
    EventSource<ProductChangedEvent>::Fire(ProductChangedEvent(sku));
    if (result != Status::DownloadError)
        RefreshProduct(sku);
}

std::map<std::string, ProductData>
UpdateManager::ProcessProductInfo(const std::map<std::string, std::string>& localVersions)
{
    CTiming timing("ProcessProductInfo", true);
    Log().Info(Category, " Getting descriptions for all products");

    std::map<std::string, ProductData> results;
    for (const auto& [sku, localVersion] : localVersions)
    {
        ProductData& data = results[sku];
        data.sku = sku;
        data.localVersion = localVersion;
        queryProblems[sku] = queryServer ? "" : "the resources server is not asked";
    }
    if (!queryServer)
        return results;

    HttpDownloadClient client;
    // Once the server cannot be reached, the SKUs after that one are not asked for.
    std::string unreachable;
    for (const auto& [sku, localVersion] : localVersions)
    {
        std::string& problem = queryProblems[sku];
        if (!unreachable.empty())
        {
            problem = unreachable;
            continue;
        }
        const std::string url = server + BuildResourcesPath(sku, "windows", "latest");
        boost::property_tree::ptree answer;
        if (!client.GetJson(url, answer))
        {
            if (client.GetStatus() == HttpDownloadStatus::NoAnswer)
            {
                Log().Error(Category, " Could not connect to resources server.");
                unreachable = "could not connect to the resources server " + server + " (" +
                              client.GetProblem() + ")";
                problem = unreachable;
                continue;
            }
            Log().Error(Category, " Could not get product information for ", sku,
                        ": invalid response (no response or invalid json format");
            problem = AnswerProblem(client, url);
            continue;
        }
        const ResourcesAnswer resources(answer);
        if (!resources.IsValid())
        {
            Log().Warning(Category, " Could not get product information for ", sku,
                          ": invalid resource data");
            problem = resources.GetProblem();
            continue;
        }
        ProductData data;
        if (ProductDescriptionFactory().Create(sku, localVersion, resources.GetResource(), data))
            results[sku] = data;
        else
        {
            Log().Warning(Category, " Could not get product information for ", sku,
                          ": invalid description data");
            problem = DescriptionProblem(sku, resources.GetResource());
        }
    }
    return results;
}

std::string UpdateManager::QueryProblem(const std::string& sku) const
{
    const auto found = queryProblems.find(sku);
    return found == queryProblems.end() ? std::string() : found->second;
}

} // namespace Velmora::UpdateManager
