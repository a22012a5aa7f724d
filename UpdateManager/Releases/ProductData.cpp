#include "UpdateManager/Releases/ProductData.h"

#include "Platform/Platform.h"

#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{

constexpr std::uint16_t Highest = 65535;

// major, minor, service pack
using VersionBound = std::array<std::uint16_t, 3>;

// One part of a bound: leading white space, an optional "+", then the decimal digits up to
// the first other character, so "1 SP1" reads as 1. A part with no digit, a negative one or
// one beyond 16 bits is no Windows version number: wrapping it would admit the wrong systems.
std::optional<std::uint16_t> ReadBoundPart(const std::string& part)
{
    const char* position = part.data();
    const char* const end = part.data() + part.size();
    while (position != end && std::isspace(static_cast<unsigned char>(*position)))
        ++position;
    if (position != end && *position == '+')
        ++position;
    std::uint16_t value = 0;
    if (std::from_chars(position, end, value).ec != std::errc())
        return std::nullopt;
    return value;
}

// The first three parts of a bound; a missing part takes missingPart.
std::optional<VersionBound> ReadBound(const std::string& bound, std::uint16_t missingPart)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, bound, boost::algorithm::is_any_of("."));
    VersionBound result{missingPart, missingPart, missingPart};
    for (std::size_t i = 0; i < result.size() && i < parts.size(); ++i)
    {
        const std::optional<std::uint16_t> value = ReadBoundPart(parts[i]);
        if (!value)
            return std::nullopt;
        result[i] = *value;
    }
    return result;
}

} // namespace

std::string ProductStatusToString(ProductStatus status)
{
    switch (status)
    {
    case ProductStatusCode::Unknown:
        return "unknown";
    case ProductStatusCode::UpToDate:
        return "up-to-date";
    case ProductStatusCode::UpdateNeeded:
        return "update needed";
    case ProductStatusCode::DownloadInProgress:
        return "download in progress";
    case ProductStatusCode::DownloadPaused:
        return "download paused";
    case ProductStatusCode::DownloadError:
        return "download error";
    case ProductStatusCode::InstallerAvailable:
        return "installer available";
    case ProductStatusCode::InstallerStart:
        return "installer start";
    case ProductStatusCode::InstallInProgress:
        return "install in progress";
    case ProductStatusCode::InstallComplete:
        return "install complete";
    case ProductStatusCode::OsNotSupported:
        return "latest update doesn't support this OS";
    case ProductStatusCode::Error:
        return "error";
    default:
        return "<error state unknown>";
    }
}

bool ProductData::IsOsSupported() const
{
    bool supported = true;
    if (!platformMinVersion.empty())
    {
        const std::optional<VersionBound> minimum = ReadBound(platformMinVersion, 0);
        if (!minimum)
            return false;
        supported =
            Platform::IsWindowsVersionOrGreater((*minimum)[0], (*minimum)[1], (*minimum)[2]);
    }
    if (!platformMaxVersion.empty())
    {
        std::optional<VersionBound> maximum = ReadBound(platformMaxVersion, Highest);
        if (!maximum)
            return false;
        // The running system must lie below the next service pack. A missing service pack,
        // or the highest one, admits them all; it must not wrap round to 0.
        std::uint16_t& servicePack = (*maximum)[2];
        if (servicePack != Highest)
            ++servicePack;
        if (supported)
            supported =
                !Platform::IsWindowsVersionOrGreater((*maximum)[0], (*maximum)[1], servicePack);
    }
    return supported;
}

} // namespace Velmora::UpdateManager
