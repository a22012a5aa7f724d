/*
 * Resolves the rule's path once, with placeholders expanded; each Find then checks that path and
 * reads its version.
 */
#include "UpdateManager/Versions/FileVersionFinder.h"

#include "Common/Log.h"
#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>

namespace Velmora::UpdateManager
{

FileVersionFinder::FileVersionFinder(const std::string& pathText)
    : path(Velmora::Platform::NativePath(ExpandPathPlaceholders(pathText)))
{
}

bool FileVersionFinder::Find(std::string& version, bool& found)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    // The error_code overload of status does not throw, and a failed status counts as not found,
    // just like a missing path.
    found = status.type() != boost::filesystem::status_error && boost::filesystem::exists(status);
    if (!found)
        return false;
    // A false return with found still true means the item exists but gave no version.
    if (!ReadFileVersion(path, version))
        return false;
    CSingleton<CLog>::GetInstance()->Debug("update_manager", "FileVersion: Found version ", version,
                                           " for item ", path.string());
    return true;
}

} // namespace Velmora::UpdateManager
