#include "Common/Paths.h"

#include <cstdio>

using Velmora::Platform::FolderLookup;

std::string GetCurrentModulePath()
{
    std::string path;
    int errorCode = 0;
    if (!Velmora::Platform::ModulePathFromAddress(
            reinterpret_cast<const void*>(&GetCurrentModulePath), path, errorCode))
    {
        std::fprintf(stderr, "GetModuleHandle returned %d\n", errorCode);
        path = Velmora::Platform::ProgramFilePath();
    }
    if (path.size() > Velmora::Platform::MaxNarrowPath)
        path.resize(Velmora::Platform::MaxNarrowPath);
    return path;
}

bool GetKnownFolderPath(const Velmora::Platform::KnownFolder& folder, std::string& path)
{
    std::string found;
    int errorCode = 0;
    switch (Velmora::Platform::KnownFolderPath(folder, found, errorCode))
    {
    case FolderLookup::Found:
        path = found;
        return true;
    case FolderLookup::NotRepresentable:
        std::printf("GetLastError after WideCharToMultiByte returned %d\n", errorCode);
        std::fflush(stdout);
        return false;
    case FolderLookup::Unresolved:
        break;
    }
    return false;
}
