#pragma once

#include "UpdateManager/Versions/VersionFinder.h"

#include <string>

namespace Velmora::UpdateManager
{

// Finds a product's file in the folder that a registry string value names, optionally in a
// sub-folder of it.
class RegKeyVersionFinder : public VersionFinder
{
public:
    // keyAndValue is the key text followed by the value name, split at its last '/' or '\'
    // (a trailing one names the default value; without either, the whole text is both).
    RegKeyVersionFinder(const std::string& keyAndValue, const std::string& fileName,
                        const std::string& subFolder);

    // Only an absolute folder is looked in: an empty or relative one is not found.
    bool Find(std::string& version, bool& found) override;

    const std::string& GetKey() const { return key; }
    const std::string& GetValueName() const { return valueName; }

private:
    std::string key;
    std::string valueName;
    std::string fileName;
    std::string subFolder;
};

} // namespace Velmora::UpdateManager
