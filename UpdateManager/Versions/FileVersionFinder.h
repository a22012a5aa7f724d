#pragma once

#include "UpdateManager/Versions/VersionFinder.h"

#include <boost/filesystem/path.hpp>
#include <string>

namespace Velmora::UpdateManager
{

// Finds a product's file at a path given in a version rule, written the Windows way and
// optionally beginning with a known-folder placeholder ("<pf86>\Vendor\App\app.exe").
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& pathText);

    // A folder at the path counts as found, with no version.
    bool Find(std::string& version, bool& found) override;

    const boost::filesystem::path& GetPath() const { return path; }

private:
    boost::filesystem::path path;
};

} // namespace Velmora::UpdateManager
