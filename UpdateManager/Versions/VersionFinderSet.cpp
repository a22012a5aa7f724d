/*
 * Runs a product's finders in the order they were added until one reads a version, while gathering
 * whether any of them saw its file.
 */
#include "UpdateManager/Versions/VersionFinderSet.h"

#include "Common/Log.h"

#include <utility>

namespace Velmora::UpdateManager
{

bool VersionFinderSet::Find(std::string& version, bool& found)
{
    found = false;
    // A finder that reads nothing leaves version alone, so "unknown" survives when every finder
    // fails.
    version = "unknown";
    for (const std::unique_ptr<VersionFinder>& finder : finders)
    {
        bool itemFound = false;
        const bool read = finder->Find(version, itemFound);
        found = found || itemFound;
        if (read)
            return true;
    }
    CSingleton<CLog>::GetInstance()->Debug("update_manager",
                                           "VersionFinderSet: Didn't find any version number.");
    return false;
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    // Null finders are dropped, so Find never calls through a null pointer.
    if (finder)
        finders.push_back(std::move(finder));
}

} // namespace Velmora::UpdateManager
