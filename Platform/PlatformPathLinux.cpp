/*
 * Gives a Windows path its Linux form by turning each backslash into a slash.
 */
#include "Platform/Platform.h"

#include <algorithm>

namespace Velmora::Platform
{

std::string NativePath(const std::string& windowsPath)
{
    std::string path = windowsPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

} // namespace Velmora::Platform
