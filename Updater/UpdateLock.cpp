/*
 * Takes the update lock on the Downloads folder. It finds the folder, creates it along with any
 * missing parents, then asks the platform for a folder lock keyed by sku that does not wait. Each
 * outcome that is not Taken becomes a one-line problem for the caller to print.
 */
#include "Updater/UpdateLock.h"

#include "Common/Paths.h"

#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <cstring>

namespace Velmora::Updater
{

bool TakeUpdateLock(const std::string& sku, Platform::ProcessLock& lock, std::string& problem)
{
    std::string downloads;
    if (!GetDownloadsFolder(downloads, problem))
    {
        // The first letter of GetDownloadsFolder's message is made upper-case so the message can
        // stand as a sentence; an empty problem stays empty.
        if (!problem.empty()) // a line of its own
            problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
        return false;
    }
    // With the user's umask, as any folder the user makes.
    boost::system::error_code error;
    boost::filesystem::create_directories(downloads, error);
    if (error)
    {
        problem = "Cannot create the Downloads folder \"" + downloads + "\": " + error.message();
        return false;
    }
    int errorCode = 0;
    // Taken and the two held cases return inside the switch; Failed breaks out to the strerror
    // report below.
    switch (Platform::TakeFolderLock(downloads, sku, lock, errorCode))
    {
    case Platform::LockAttempt::Taken:
        return true;
    case Platform::LockAttempt::HeldBySameOwner:
        problem = "Another updater is already updating \"" + sku + "\"";
        return false;
    case Platform::LockAttempt::HeldByAnother:
        problem = "Another updater is already using the Downloads folder \"" + downloads + "\"";
        return false;
    case Platform::LockAttempt::Failed:
        break;
    }
    // The errorCode filled in by TakeFolderLock becomes the system's text through strerror, after
    // the full path of the lock file.
    problem = "Cannot take the update lock \"" + downloads + "/" + Platform::FolderLockFileName +
              "\": " + std::strerror(errorCode);
    return false;
}

} // namespace Velmora::Updater
