#include "UpdateManager/Install/Installer.h"

#include "Common/Log.h"
#include "Platform/Platform.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Download/JsonLimits.h"
#include "UpdateManager/Releases/ProductDescriptionFactory.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

namespace fs = boost::filesystem;

constexpr const char* Category = "update_manager";
constexpr const char* InstallCategory = "install";

// A written ".confirm" file holds a few dozen bytes; anything far larger is not one, and is
// not read into memory.
constexpr std::size_t MaxConfirmFileSize = 64 * 1024;

CLog& Logger()
{
    return *CSingleton<CLog>::GetInstance();
}

std::string DirectoryProblem()
{
    return std::make_error_code(std::errc::is_a_directory).message();
}

// The description of the error that made the last open fail.
std::string OpenProblem()
{
    const int code = errno;
    return code != 0 ? std::generic_category().message(code) : std::string("cannot be opened");
}

// The whole content of a small file; false with a description when it cannot be read. Only a
// regular file is opened: a pipe named like it would block the reader.
bool ReadSmallFile(const fs::path& file, std::string& content, std::string& problem)
{
    int errorCode = 0;
    if (Velmora::Platform::ReadFileUpTo(file.string(), MaxConfirmFileSize, content, errorCode))
        return true;
    if (errorCode == EFBIG)
        problem = "larger than " + std::to_string(MaxConfirmFileSize) + " bytes";
    else if (errorCode == EINVAL)
        problem = "not a regular file";
    else
        problem = std::generic_category().message(errorCode);
    return false;
}

// Logs why not.
bool OpenTheInstaller(const std::string& path, Velmora::Platform::FileHandle& file)
{
    int errorCode = 0;
    if (Velmora::Platform::OpenRegularFile(path, file, errorCode))
        return true;
    Logger().Error(InstallCategory, "Cannot open installer ", path, ": ",
                   std::generic_category().message(errorCode));
    return false;
}

} // namespace

Installer::Installer() = default;

Installer::Installer(std::string installerUrl, boost::filesystem::path installerPath,
                     ProductStatus initialState, const std::string& localVersion,
                     const std::string& latestVersion, std::string releaseDigest, bool forThisOs)
    : url(std::move(installerUrl)), path(std::move(installerPath)), state(initialState),
      expectedDigest(std::move(releaseDigest)), releaseForThisOs(forThisOs)
{
    CheckState(localVersion, latestVersion);
}

Installer::Installer(const Installer& other)
    : url(other.url), path(other.path), size(other.size), state(other.state.load()),
      silent(other.silent), progress(other.progress.load()), expectedDigest(other.expectedDigest),
      releaseForThisOs(other.releaseForThisOs), verifiedFile(other.verifiedFile),
      verifiedDigest(other.verifiedDigest), openedHook(other.openedHook)
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this != &other)
    {
        url = other.url;
        path = other.path;
        size = other.size;
        state.store(other.state.load());
        silent = other.silent;
        progress.store(other.progress.load());
        expectedDigest = other.expectedDigest;
        releaseForThisOs = other.releaseForThisOs;
        verifiedFile = other.verifiedFile;
        verifiedDigest = other.verifiedDigest;
        openedHook = other.openedHook;
    }
    return *this;
}

void Installer::Run()
{
    Logger().Info(InstallCategory, "Run ", path.string());
    progress.store(-1.0);

    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::status_error)
    {
        // Left at "install in progress" it would never end.
        Logger().Error(InstallCategory, "Failed to run installer: ", error.message());
        state.store(ProductStatusCode::Error);
        return;
    }
    if (!fs::exists(status))
    {
        Logger().Error(InstallCategory, path, " does not exist");
        state.store(ProductStatusCode::UpdateNeeded);
        return;
    }
    // Checked and started through one open file: what is put at the path after the check
    // never runs. A file that cannot be opened reads as unreadable.
    Velmora::Platform::FileHandle file;
    OpenTheInstaller(path.string(), file);
    if (openedHook)
        openedHook();
    if (!MatchesTheRelease(file))
    {
        state.store(ProductStatusCode::DownloadError);
        return;
    }
    state.store(OpenInstaller(file, path.string(), silent) ? ProductStatusCode::InstallComplete
                                                           : ProductStatusCode::Error);
}

// Checked just before the start: whatever became of the file since its download, only the
// release runs.
bool Installer::MatchesTheRelease(const Velmora::Platform::FileHandle& file) const
{
    const std::string shown = path.string();
    if (IsTheVerifiedFile(file))
    {
        Logger().Debug(InstallCategory, "Installer ", shown,
                       " is the file verified after its download; its checksum is not computed "
                       "again");
        return true;
    }
    const std::string digest = ComputeFileMd5(file);
    Logger().Debug(InstallCategory, "Checksum of installer ", shown, ": '", digest,
                   "'. Expected: '", expectedDigest, "'");
    if (DigestsMatch(digest, expectedDigest))
        return true;
    Logger().Error(InstallCategory, "Installer ", shown, " does not match the release's checksum (",
                   digest.empty() ? "unreadable" : digest, " while ",
                   expectedDigest.empty() ? "none" : expectedDigest,
                   " is expected); it is not run");
    return false;
}

bool Installer::IsTheVerifiedFile(const Velmora::Platform::FileHandle& file) const
{
    if (!verifiedFile || !DigestsMatch(verifiedDigest, expectedDigest))
        return false;
    Velmora::Platform::FileIdentity now;
    int errorCode = 0;
    return Velmora::Platform::FileIdentityOf(file, now, errorCode) && now == *verifiedFile;
}

void Installer::SetVerifiedFile(std::optional<Velmora::Platform::FileIdentity> identity,
                                std::string digest)
{
    verifiedFile = identity;
    verifiedDigest = std::move(digest);
}

bool OpenInstaller(const std::string& path, bool silent)
{
    Velmora::Platform::FileHandle file;
    return OpenTheInstaller(path, file) && OpenInstaller(file, path, silent);
}

bool OpenInstaller(const Velmora::Platform::FileHandle& file, const std::string& path, bool silent)
{
    Logger().Info(InstallCategory, "Open", silent ? " silent" : "", " installer ", path);
    // The child sees what a Windows program parses from its command line: its own path, then
    // "/SILENT" for a silent run. The path is taken exactly as given: a quote in it belongs to
    // the file's name, and any edited form could name another file.
    std::vector<std::string> arguments{path};
    if (silent)
        arguments.emplace_back("/SILENT");
    int startError = 0;
    const int exitCode = Velmora::Platform::RunProgramAndWait(file, path, arguments, startError);
    if (startError != 0)
    {
        // Said where the user sees it too: the window only says that the install failed.
        const std::string line = "Cannot start installer \"" + path +
                                 "\": " + std::generic_category().message(startError);
        Logger().Error(InstallCategory, line);
        std::cerr << line << std::endl;
    }
    return exitCode == 0;
}

void Installer::SetUrlAndPath(std::string newUrl, boost::filesystem::path newPath)
{
    url = std::move(newUrl);
    path = std::move(newPath);
    SetVerifiedFile(std::nullopt, {});
}

boost::filesystem::path Installer::GetConfirmFilePath() const
{
    boost::filesystem::path confirmPath = path;
    confirmPath += ".confirm";
    return confirmPath;
}

void Installer::CheckState(const std::string& localVersion, const std::string& latestVersion)
{
    size = 0;
    if (state.load() == ProductStatusCode::DownloadInProgress)
        return;

    const std::uint64_t latest = VersionToNumber(latestVersion);
    const std::uint64_t local = VersionToNumber(localVersion);
    if (latest == 0)
    {
        state.store(ProductStatusCode::Unknown);
        return;
    }
    if (local >= latest)
    {
        state.store(ProductStatusCode::UpToDate);
        return;
    }
    // Whatever lies in Downloads: no file of such a release is offered, resumed or replaced.
    if (!releaseForThisOs)
    {
        state.store(ProductStatusCode::OsNotSupported);
        return;
    }

    // A path that names a folder (no file name, or a folder on disk) can never hold the
    // installer, and a download or reset there would reach the folder itself.
    if (!HasPlainFileName(path))
    {
        Logger().Error(Category, "Invalid installer path ", path.string(), "(no file name)");
        state.store(ProductStatusCode::Error);
        return;
    }

    // status also reports "not found" through the error code; only status_error is a failure.
    boost::system::error_code error;
    const fs::file_status installerStatus = fs::status(path, error);
    if (installerStatus.type() == fs::status_error)
    {
        Logger().Warning(Category, "Failed to check file existence. (", error.message(), ")");
        state.store(ProductStatusCode::UpdateNeeded);
        return;
    }
    if (!fs::exists(installerStatus))
    {
        state.store(ProductStatusCode::UpdateNeeded);
        return;
    }
    if (fs::is_directory(installerStatus))
    {
        Logger().Error(Category, "Invalid installer path ", path.string(), "(", DirectoryProblem(),
                       ")");
        state.store(ProductStatusCode::Error);
        return;
    }
    // Read once, before anything is deleted: a file that cannot be measured now counts as
    // absent, and its ".confirm" file stays for a later check.
    std::uint64_t installerSize = 0;
    if (!MeasureInstaller(installerSize))
        return;

    const fs::path confirmPath = GetConfirmFilePath();
    boost::system::error_code confirmError;
    const fs::file_status confirmStatus = fs::status(confirmPath, confirmError);
    const bool confirmFailed = confirmStatus.type() == fs::status_error;
    if (confirmFailed)
        Logger().Warning(Category, "Failed to check file existence. (", confirmError.message(),
                         ")");
    if (confirmFailed || !fs::exists(confirmStatus))
    {
        size = static_cast<std::int64_t>(installerSize);
        state.store(ProductStatusCode::DownloadPaused);
        return;
    }

    const ConfirmRecord recorded = ReadConfirmRecord(confirmPath);
    if (installerSize != 0 && recorded.size > 0 &&
        installerSize == static_cast<std::uint64_t>(recorded.size))
    {
        // Complete, but the release only when it was confirmed as the release.
        state.store(DigestsMatch(recorded.checksum, expectedDigest)
                        ? ProductStatusCode::InstallerAvailable
                        : ProductStatusCode::DownloadError);
        return;
    }

    RemoveConfirmFile(confirmPath);
    // The partial file is what the next download resumes from; measure it as it is now.
    std::uint64_t partialSize = 0;
    if (!MeasureInstaller(partialSize))
        return;
    size = static_cast<std::int64_t>(partialSize);
    state.store(ProductStatusCode::DownloadPaused);
}

// An installer that cannot be measured counts as absent.
bool Installer::MeasureInstaller(std::uint64_t& installerSize)
{
    boost::system::error_code error;
    installerSize = fs::file_size(path, error);
    if (!error)
        return true;
    Logger().Warning(Category, "Failed to read the size of ", path.string(), "(", error.message(),
                     ")");
    state.store(ProductStatusCode::UpdateNeeded);
    return false;
}

Installer::ConfirmRecord
Installer::ReadConfirmRecord(const boost::filesystem::path& confirmPath) const
{
    boost::property_tree::ptree document;
    std::string content;
    std::string problem;
    if (ReadSmallFile(confirmPath, content, problem))
    {
        try
        {
            if (!ReadJsonWithinLimits(content, document, problem))
                document.clear();
        }
        catch (const std::exception& otherError)
        {
            problem = otherError.what();
            document.clear();
        }
    }
    if (!problem.empty())
        Logger().Error(Category, "Error reading confirm file ", confirmPath.string(), "(", problem,
                       ")");
    // 64 bits, so that installers of 2 GiB and more are recognised too.
    return {document.get_optional<std::int64_t>("size").value_or(0),
            document.get<std::string>("checksum", "")};
}

void Installer::RemoveConfirmFile(const boost::filesystem::path& confirmPath) const
{
    boost::system::error_code error;
    if (fs::is_directory(confirmPath, error))
    {
        Logger().Error(Category, "Failed to remove ", confirmPath.string(), "(", DirectoryProblem(),
                       ")");
        return;
    }
    fs::remove(confirmPath, error);
    if (error)
        Logger().Error(Category, "Failed to remove ", confirmPath.string(), "(", error.message(),
                       ")");
}

bool Installer::WriteConfirmFile(const std::string& checksum)
{
    const fs::path confirmPath = GetConfirmFilePath();
    const auto fail = [&confirmPath](const std::string& problem)
    {
        Logger().Error(Category, "Failed to write confirm file ", confirmPath.string(), "(",
                       problem, ")");
        return false;
    };
    if (!HasPlainFileName(path))
        return fail("the installer path has no file name");
    boost::system::error_code error;
    if (fs::is_directory(path, error))
        return fail("the installer path is a folder");

    try
    {
        const std::uint64_t installerSize = GetFileSize(path);
        const std::string digest = checksum.empty() ? ComputeFileMd5(path) : checksum;
        boost::property_tree::ptree document;
        document.put("size", static_cast<std::int64_t>(installerSize));
        document.put("checksum", digest);
        std::ostringstream text;
        boost::property_tree::write_json(text, document, true);

        // Written beside it and renamed over it: what is at the path, a pipe included, is
        // replaced and never opened; a folder there makes the rename fail.
        const fs::path written = fs::unique_path(confirmPath.string() + ".%%%%-%%%%-%%%%-%%%%");
        errno = 0;
        fs::ofstream stream(written, std::ios::out | std::ios::trunc);
        if (!stream)
            return fail(OpenProblem());
        stream << text.str();
        stream.close();
        boost::system::error_code renameError;
        if (!stream.fail())
            fs::rename(written, confirmPath, renameError);
        if (stream.fail() || renameError)
        {
            boost::system::error_code ignored;
            fs::remove(written, ignored);
            return fail(stream.fail() ? "write error" : renameError.message());
        }
        return true;
    }
    catch (const std::exception& otherError)
    {
        return fail(otherError.what());
    }
}

} // namespace Velmora::UpdateManager
