/*
 * Turns platform folder and module lookups into narrow paths, and their failures into sentences
 * that name the folder. NameOf supplies the folder's phrase. GetKnownFolderPath maps each lookup
 * outcome to a path or a reason, and GetDownloadsFolder adds a check that the path is absolute.
 */
#include "Common/Paths.h"

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>

using Velmora::Platform::FolderLookup;
using Velmora::Platform::KnownFolder;

namespace
{

std::string NameOf(KnownFolder folder)
{
    switch (folder)
    {
    case KnownFolder::Downloads:
        return "the Downloads folder";
    case KnownFolder::Profile:
        return "the profile folder";
    case KnownFolder::ProgramFiles:
        return "the program folder";
    case KnownFolder::ProgramFilesX86:
        return "the program folder (x86)";
    case KnownFolder::ProgramData:
        return "the program data folder";
    }
    // Reached only for a value outside the listed ones.
    return "the folder";
}

} // namespace

std::string GetCurrentModulePath()
{
    std::string path;
    int errorCode = 0;
    // Its own address identifies the module holding this code; on failure the error code goes to
    // standard error and the program file's path is used instead.
    if (!Velmora::Platform::ModulePathFromAddress(
            reinterpret_cast<const void*>(&GetCurrentModulePath), path, errorCode))
    {
        std::fprintf(stderr, "GetModuleHandle returned %d\n", errorCode);
        path = Velmora::Platform::ProgramFilePath();
    }
    // A longer path is cut to MaxNarrowPath bytes.
    if (path.size() > Velmora::Platform::MaxNarrowPath)
        path.resize(Velmora::Platform::MaxNarrowPath);
    return path;
}

bool GetKnownFolderPath(const KnownFolder& folder, std::string& path, std::string* problem)
{
    std::string found;
    int errorCode = 0;
    std::string why;
    switch (Velmora::Platform::KnownFolderPath(folder, found, errorCode))
    {
    case FolderLookup::Found:
        path = found;
        return true;
    // ENAMETOOLONG picks the length message; any other code is reported as invalid UTF-8.
    case FolderLookup::NotRepresentable:
        // Narrow paths are UTF-8 on this system.
        why = NameOf(folder) + "'s path \"" + found + "\" " +
              (errorCode == ENAMETOOLONG
                   ? "is longer than " + std::to_string(Velmora::Platform::MaxNarrowPath) + " bytes"
                   : std::string("is not valid UTF-8"));
        break;
    case FolderLookup::Unresolved:
        why = NameOf(folder) + " is not defined for this user";
        break;
    }
    // Reached only on failure, so the caller's problem text is left alone on success.
    if (problem != nullptr)
        *problem = why;
    return false;
}

bool GetDownloadsFolder(std::string& path, std::string& problem)
{
    std::string found;
    if (!GetKnownFolderPath(KnownFolder::Downloads, found, &problem))
        return false;
    // Never one in whatever folder the process runs in.
    if (!boost::filesystem::path(found).is_absolute())
    {
        problem = NameOf(KnownFolder::Downloads) + "'s path \"" + found + "\" is not absolute";
        return false;
    }
    // Assigned only after both checks pass, so path stays unchanged on failure.
    path = found;
    return true;
}
