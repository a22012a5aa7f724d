#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace Velmora::UpdateManager
{

// Finds one installed product's file and reads its version. Keeps no state between calls.
class VersionFinder
{
public:
    VersionFinder() = default;
    virtual ~VersionFinder() = default;

    VersionFinder(const VersionFinder&) = delete;
    VersionFinder& operator=(const VersionFinder&) = delete;
    VersionFinder(VersionFinder&&) = default;
    VersionFinder& operator=(VersionFinder&&) = default;

    // Sets found to whether the finder's file exists; true when it read the file's version
    // into version, which is left untouched otherwise. Never throws.
    virtual bool Find(std::string& version, bool& found) = 0;
};

// Replaces a leading "<pf86>", "<pf64>", "<data>" or "<user>" (exact, case-sensitive) by
// its known folder. Any other text, or a folder that cannot be found, is returned unchanged.
std::string ExpandPathPlaceholders(const std::string& text);

// The file version of the program image at path as "major.minor.build.revision", each part
// in decimal with its full 16 bits. False, version untouched, when the file has none.
bool ReadFileVersion(const boost::filesystem::path& path, std::string& version);

// The plain string value valueName (empty: the default value) of the registry key key, whose
// text begins with its root: "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE" or "HKEY_CLASSES_ROOT"
// (any case). False when the root is none of them (logged), the key or value is missing, the
// value is not a plain string or is longer than 2,047 characters.
bool ReadRegistryString(const std::string& key, const std::string& valueName, std::string& text);

} // namespace Velmora::UpdateManager
