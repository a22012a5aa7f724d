#pragma once

// Install: the installer file's record with its ".confirm" file, and the one thread that runs
// installers (InstallThread.h), checking each against the release's digest just before it
// starts it. Hands every finished installer, with the product's new status, back to the
// manager.

#include "Platform/Platform.h"
#include "UpdateManager/Releases/ProductData.h"

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Velmora::UpdateManager
{

// One product's installer file: where it comes from, where it lies, how much of it is on
// disk, and the product's status. A verified download is recorded beside the installer in a
// ".confirm" file, which CheckState reads back to recognise a complete installer.
// Status and progress are atomic: the install thread writes them while the main thread reads.
class Installer
{
public:
    // Empty URL and path, status Error.
    Installer();
    // Keeps state only when it is DownloadInProgress; otherwise CheckState decides it, with
    // releaseDigest as the expected digest and forThisOs as SetReleaseForThisOs says.
    Installer(std::string url, boost::filesystem::path path, ProductStatus state,
              const std::string& localVersion, const std::string& latestVersion,
              std::string releaseDigest = {}, bool forThisOs = true);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    // Touches no file.
    virtual ~Installer() = default;

    // Derives the status from the two versions and from the installer and ".confirm" files,
    // and sets the size on disk (non-zero only for DownloadPaused). Leaves DownloadInProgress
    // alone. An update that the running Windows cannot take is OsNotSupported, decided before
    // any file is looked at. A ".confirm" file that does not record the installer's size is
    // deleted; the installer file itself is never changed. A file whose ".confirm" file records its
    // size is InstallerAvailable when that file records the expected digest too, and DownloadError
    // (complete, but not the release) otherwise. An installer path that names a folder gives
    // Error. Never throws.
    void CheckState(const std::string& localVersion, const std::string& latestVersion);

    // Records the installer's size and checksum (computed from the file when empty) in the
    // ".confirm" file. False, logged, when it could not be written or when the installer or
    // ".confirm" path names a folder; status and size are left alone. Never throws.
    bool WriteConfirmFile(const std::string& checksum);

    // Runs the installer file ("/SILENT" when the silent flag is set), waits for it and sets
    // the status: InstallComplete for exit code 0, UpdateNeeded when the file is missing,
    // DownloadError (nothing runs) when it does not match the expected digest or cannot be
    // read, Error otherwise. The file is opened once, then checked and started through that
    // open file, so another file put at the path meanwhile never runs. It is hashed just
    // before it starts unless it is provably the one verified (SetVerifiedFile). The install
    // thread's work; nothing but the status and the progress may change meanwhile.
    void Run();

    // Tests only: called by Run once the installer is open, before it is checked and started.
    void SetOpenedHookForTesting(std::function<void()> hook) { openedHook = std::move(hook); }

    // The installer path with ".confirm" appended to its file name.
    boost::filesystem::path GetConfirmFilePath() const;

    std::string GetUrl() const { return url; }
    boost::filesystem::path GetPath() const { return path; }
    std::int64_t GetSize() const { return size; }
    ProductStatus GetState() const { return state.load(); }
    bool IsSilent() const { return silent; }
    // -1 means indeterminate.
    double GetProgress() const { return progress.load(); }

    void SetState(ProductStatus newState) { state.store(newState); }
    void SetSilent(bool newSilent) { silent = newSilent; }
    // The caller runs CheckState afterwards. Forgets the verified file.
    void SetUrlAndPath(std::string newUrl, boost::filesystem::path newPath);

    // The release's digest: what the ".confirm" file must record for CheckState to find the
    // installer available, and what the file must match when Run starts it.
    void SetExpectedDigest(std::string digest) { expectedDigest = std::move(digest); }
    // Whether the release supports the running Windows: when not, no file of it is offered,
    // resumed or looked at.
    void SetReleaseForThisOs(bool forThisOs) { releaseForThisOs = forThisOs; }
    // The identity of the file that this process verified after its download and the digest
    // that it matched (no identity: nothing proven). Run does not hash a file again that still
    // has that identity when that digest is the expected one.
    void SetVerifiedFile(std::optional<Velmora::Platform::FileIdentity> identity,
                         std::string digest);

private:
    // What a ".confirm" file records; size 0 and no checksum when it is missing or unreadable.
    struct ConfirmRecord
    {
        std::int64_t size = 0;
        std::string checksum;
    };

    bool MeasureInstaller(std::uint64_t& installerSize);
    ConfirmRecord ReadConfirmRecord(const boost::filesystem::path& confirmPath) const;
    void RemoveConfirmFile(const boost::filesystem::path& confirmPath) const;
    // Logs why not.
    bool MatchesTheRelease(const Velmora::Platform::FileHandle& file) const;
    bool IsTheVerifiedFile(const Velmora::Platform::FileHandle& file) const;

    std::string url;
    boost::filesystem::path path;
    std::int64_t size = 0;
    std::atomic<ProductStatus> state{ProductStatusCode::Error};
    bool silent = false;
    std::atomic<double> progress{-1.0};
    std::string expectedDigest;
    bool releaseForThisOs = true;
    std::optional<Velmora::Platform::FileIdentity> verifiedFile;
    std::string verifiedDigest;
    std::function<void()> openedHook;
};

// Starts the installer at path ("/SILENT" after its own path for a silent run), waits for it,
// and tells whether it ended with exit code 0. The path is used exactly as given. When it
// cannot be started, a line naming it and the system's reason goes to the log, as an error,
// and to standard error.
bool OpenInstaller(const std::string& path, bool silent);
// The same for the installer already open as file (Platform::OpenRegularFile) from path: the
// open file runs, with path as its own.
bool OpenInstaller(const Velmora::Platform::FileHandle& file, const std::string& path, bool silent);

} // namespace Velmora::UpdateManager
