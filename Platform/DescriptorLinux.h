#pragma once

// What a FileHandle holds in the Linux implementation: a file descriptor.

#include "Platform/Platform.h"

namespace Velmora::Platform
{

inline int DescriptorOf(const FileHandle& file)
{
    return static_cast<int>(file.Native());
}

} // namespace Velmora::Platform
