#pragma once

#include "UpdateManager/Versions/VersionFinder.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// The finders of one product, tried in order until one reads a version. Owns its finders;
// movable, not copyable.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;

    // found: whether any finder found its file. version: the first version read, or
    // "unknown" when none could be read.
    bool Find(std::string& version, bool& found) override;

    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Count() const { return finders.size(); }

private:
    std::vector<std::unique_ptr<VersionFinder>> finders;
};

} // namespace Velmora::UpdateManager
