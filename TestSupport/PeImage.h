#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Testing
{

// The smallest Windows program image that carries a version resource: headers, one ".rsrc"
// section, and a VS_VERSION_INFO block whose fixed block gives the file version
// versionMs.versionLs (and a different product version). pe64 builds a PE32+ image.
std::string MinimalPeImage(std::uint32_t versionMs, std::uint32_t versionLs, bool pe64 = false);

// The file version as the two halves of the fixed block: major.minor and build.revision.
constexpr std::uint32_t VersionHalf(std::uint32_t high, std::uint32_t low)
{
    return high << 16 | low;
}

// Where MinimalPeImage puts the fixed block's signature, and the VS_VERSION_INFO block.
constexpr std::size_t MinimalPeFixedInfoOffset = 0x200 + 0x58 + 40;
constexpr std::size_t MinimalPeVersionBlockOffset = 0x200 + 0x58;

} // namespace Velmora::Testing
