// Linux implementation of the platform interface.
//
// Known folders map as follows; each can be redirected with its environment variable:
//   Downloads          UPDATER_DOWNLOADS_DIR, else XDG_DOWNLOAD_DIR from
//                      $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Downloads
//   Profile            UPDATER_PROFILE_DIR, else $HOME
//   ProgramFiles       UPDATER_PROGRAM_FILES_DIR, else /opt
//   ProgramFilesX86    UPDATER_PROGRAM_FILES_X86_DIR, else /opt
//   ProgramData        UPDATER_PROGRAM_DATA_DIR, else /var/lib
// Narrow paths are UTF-8 here.
// The running Windows that IsWindowsVersionOrGreater answers for is UPDATER_WINDOWS_VERSION
// as major.minor[.servicepack] (e.g. 6.1.1), else 6.2.0; a malformed value is reported on
// standard error and the default is used.

#include "Platform/Platform.h"
#include "Platform/TextChecks.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <link.h>
#include <optional>
#include <unistd.h>

namespace Velmora::Platform
{
namespace
{

std::optional<std::string> Environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted value that is either absolute or
// starts with "$HOME/".
std::optional<std::string> XdgDownloadDir(const std::optional<std::string>& home)
{
    std::optional<std::string> configHome = Environment("XDG_CONFIG_HOME");
    if (!configHome)
    {
        if (!home)
            return std::nullopt;
        configHome = *home + "/.config";
    }
    std::ifstream file(*configHome + "/user-dirs.dirs");
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    std::string line;
    while (std::getline(file, line))
    {
        if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 ||
            line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        const std::string homePrefix = "$HOME/";
        if (value.compare(0, homePrefix.size(), homePrefix) == 0)
        {
            if (!home)
                return std::nullopt;
            return *home + value.substr(homePrefix.size() - 1);
        }
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> FolderPath(KnownFolder folder)
{
    const std::optional<std::string> home = Environment("HOME");
    switch (folder)
    {
    case KnownFolder::Downloads:
        if (auto overridden = Environment("UPDATER_DOWNLOADS_DIR"))
            return overridden;
        if (auto xdg = XdgDownloadDir(home))
            return xdg;
        if (home)
            return *home + "/Downloads";
        return std::nullopt;
    case KnownFolder::Profile:
        if (auto overridden = Environment("UPDATER_PROFILE_DIR"))
            return overridden;
        return home;
    case KnownFolder::ProgramFiles:
        return Environment("UPDATER_PROGRAM_FILES_DIR").value_or("/opt");
    case KnownFolder::ProgramFilesX86:
        return Environment("UPDATER_PROGRAM_FILES_X86_DIR").value_or("/opt");
    case KnownFolder::ProgramData:
        return Environment("UPDATER_PROGRAM_DATA_DIR").value_or("/var/lib");
    }
    return std::nullopt;
}

using WindowsVersion = std::array<std::uint16_t, 3>; // major, minor, service pack

// What current Windows reports to a program whose manifest names no supported systems.
constexpr WindowsVersion DefaultWindowsVersion{6, 2, 0};

// "major.minor" or "major.minor.servicepack", each a decimal number that fits 16 bits.
std::optional<WindowsVersion> ParseWindowsVersion(const std::string& text)
{
    WindowsVersion version{0, 0, 0};
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    std::size_t count = 0;
    while (count < version.size())
    {
        const auto [next, error] = std::from_chars(position, end, version[count]);
        if (error != std::errc())
            return std::nullopt;
        ++count;
        position = next;
        if (position == end)
            break;
        if (*position != '.')
            return std::nullopt;
        ++position;
    }
    if (position != end || count < 2)
        return std::nullopt;
    return version;
}

WindowsVersion RunningWindowsVersion()
{
    const std::optional<std::string> configured = Environment("UPDATER_WINDOWS_VERSION");
    if (!configured)
        return DefaultWindowsVersion;
    if (const std::optional<WindowsVersion> parsed = ParseWindowsVersion(*configured))
        return *parsed;
    std::cerr << "UPDATER_WINDOWS_VERSION=\"" << *configured
              << "\" is not major.minor[.servicepack]; using 6.2.0" << std::endl;
    return DefaultWindowsVersion;
}

} // namespace

std::int64_t SystemTimeTicks()
{
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint32_t CurrentThreadId()
{
    return static_cast<std::uint32_t>(gettid());
}

bool ModulePathFromAddress(const void* address, std::string& path, int& errorCode)
{
    Dl_info info{};
    link_map* module = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr || module == nullptr)
    {
        errorCode = ENOENT;
        return false;
    }
    // The loader names the main program by the argv[0] it was started with, which any caller
    // chooses; the running image names the program file. The main program heads the chain.
    path = module->l_prev == nullptr ? ProgramFilePath() : std::string(info.dli_fname);
    return true;
}

std::string ProgramFilePath()
{
    std::string buffer(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return {};
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

FolderLookup KnownFolderPath(KnownFolder folder, std::string& path, int& errorCode)
{
    const std::optional<std::string> found = FolderPath(folder);
    if (!found)
        return FolderLookup::Unresolved;
    path = *found;
    if (!IsValidUtf8(*found))
    {
        errorCode = EILSEQ;
        return FolderLookup::NotRepresentable;
    }
    if (found->size() > MaxNarrowPath)
    {
        errorCode = ENAMETOOLONG;
        return FolderLookup::NotRepresentable;
    }
    return FolderLookup::Found;
}

bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor,
                               std::uint16_t servicePackMajor)
{
    const WindowsVersion running = RunningWindowsVersion();
    return running >= WindowsVersion{major, minor, servicePackMajor};
}

std::string WindowsVersionText()
{
    const WindowsVersion running = RunningWindowsVersion();
    return std::to_string(running[0]) + "." + std::to_string(running[1]) + "." +
           std::to_string(running[2]);
}

} // namespace Velmora::Platform
