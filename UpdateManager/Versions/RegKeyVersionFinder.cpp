/*
 * Reads a folder from a registry string value, appends the optional sub-folder and the file name,
 * and reports whether that file exists and which version it carries. The constructor splits the
 * key from the value name once, and each Find reads the registry again.
 */
#include "UpdateManager/Versions/RegKeyVersionFinder.h"

#include "Common/Log.h"
#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>

namespace Velmora::UpdateManager
{
namespace
{

// Joins two Windows path texts with one '\' between them; an empty part adds nothing.
std::string JoinWindowsPath(const std::string& left, const std::string& right)
{
    if (left.empty())
        return right;
    if (right.empty())
        return left;
    const char last = left.back();
    const char first = right.front();
    // A separator or drive colon already at the seam adds none: C:\App and bin give C:\App\bin,
    // while C: and x.exe give C:x.exe.
    if (last == '\\' || last == '/' || last == ':' || first == '\\' || first == '/')
        return left + right;
    return left + "\\" + right;
}

} // namespace

RegKeyVersionFinder::RegKeyVersionFinder(const std::string& keyAndValue, const std::string& file,
                                         const std::string& folder)
    : fileName(file), subFolder(folder)
{
    // For HKLM\Soft\App\Path the key is HKLM\Soft\App and the value name is Path.
    const std::size_t separator = keyAndValue.find_last_of("/\\");
    if (separator == std::string::npos)
    {
        key = keyAndValue;
        valueName = keyAndValue;
    }
    else
    {
        key = keyAndValue.substr(0, separator);
        valueName = keyAndValue.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::Find(std::string& version, bool& found)
{
    // Cleared first, so every early return reports not found.
    found = false;
    std::string folderText;
    if (!ReadRegistryString(key, valueName, folderText))
        return false;
    // A relative folder would be looked for in whatever the current folder happens to be.
    const boost::filesystem::path folder = Velmora::Platform::NativePath(folderText);
    if (!folder.is_absolute())
        return false;

    const boost::filesystem::path file = Velmora::Platform::NativePath(
        JoinWindowsPath(JoinWindowsPath(folderText, subFolder), fileName));
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(file, error);
    if (status.type() == boost::filesystem::status_error || !boost::filesystem::exists(status))
        return false;
    // Set before the read, so a false return after this point means the file exists but gave no
    // readable version.
    found = true;
    if (!ReadFileVersion(file, version))
        return false;
    CSingleton<CLog>::GetInstance()->Debug("update_manager", "RegKeyVersion: Found version ",
                                           version, " for item ", key, "/", valueName);
    return true;
}

} // namespace Velmora::UpdateManager
