#include "Updater/UpdateLock.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>
#include <cstring>

namespace Velmora::Updater
{

std::string UpdateLockName(const std::string& sku, const std::string& downloads)
{
    boost::system::error_code error;
    boost::filesystem::path folder = boost::filesystem::weakly_canonical(downloads, error);
    if (error)
        folder = downloads;
    Poco::MD5Engine engine;
    // Neither holds a NUL, so no other pair gives the same text.
    engine.update(sku + '\0' + folder.string());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

bool TakeUpdateLock(const std::string& sku, Platform::ProcessLock& lock, std::string& problem)
{
    // As the update manager finds it; without one it downloads nothing, but the SKU still
    // counts.
    std::string downloads;
    int errorCode = 0;
    if (Platform::KnownFolderPath(Platform::KnownFolder::Downloads, downloads, errorCode) !=
            Platform::FolderLookup::Found ||
        !boost::filesystem::path(downloads).is_absolute())
        downloads.clear();
    std::string place;
    switch (Platform::TakeProcessLock(UpdateLockName(sku, downloads), lock, place, errorCode))
    {
    case Platform::LockAttempt::Taken:
        return true;
    case Platform::LockAttempt::HeldByAnother:
        problem = "Another updater is already updating \"" + sku + "\"";
        return false;
    case Platform::LockAttempt::Failed:
        break;
    }
    problem = "Cannot take the update lock \"" + place + "\": " + std::strerror(errorCode);
    return false;
}

} // namespace Velmora::Updater
