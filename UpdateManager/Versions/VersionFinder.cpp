/*
 * Shared helpers for the version finders: expanding a leading folder placeholder into a known
 * folder's path, turning a program file's version resource into dotted text, and reading a
 * registry string value from a key text that begins with its root name. The functions keep no
 * state between calls. Each reports failure by returning false or the unchanged input, and writes
 * its output argument only on success. The registry reader picks the root with a local
 * case-insensitive prefix test.
 */
#include "UpdateManager/Versions/VersionFinder.h"

#include "Common/Log.h"
#include "Common/Paths.h"
#include "Platform/Platform.h"

#include <Poco/UnicodeConverter.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace Velmora::UpdateManager
{
namespace
{

using Velmora::Platform::KnownFolder;
using Velmora::Platform::RegistryRoot;

// What the system's registry query fits in its buffer of 4,096 bytes, terminator included.
constexpr std::size_t MaxRegistryUnits = 2047;
// The narrow buffer's room, terminator excluded.
constexpr std::size_t MaxRegistryBytes = 2047;

// Compares bytes after std::tolower, so only ASCII letters fold. A prefix longer than the text
// never matches.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t index = 0; index < prefix.size(); ++index)
    {
        // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
        // values.
        if (std::tolower(static_cast<unsigned char>(text[index])) !=
            std::tolower(static_cast<unsigned char>(prefix[index])))
            return false;
    }
    return true;
}

} // namespace

std::string ExpandPathPlaceholders(const std::string& text)
{
    if (text.empty() || text.front() != '<')
        return text;
    // The first '>' ends the placeholder: for "<pf86>\App" close is 5, the placeholder is "<pf86>"
    // and the rest is "\App".
    const std::size_t close = text.find('>');
    if (close == std::string::npos)
        return text;
    static const std::array<std::pair<const char*, KnownFolder>, 4> placeholders{{
        {"<pf86>", KnownFolder::ProgramFilesX86},
        {"<pf64>", KnownFolder::ProgramFiles},
        {"<data>", KnownFolder::ProgramData},
        {"<user>", KnownFolder::Profile},
    }};
    const std::string placeholder = text.substr(0, close + 1);
    for (const auto& [name, folder] : placeholders)
    {
        std::string folderPath;
        // A matching name whose folder cannot be found matches no other entry, so the loop ends
        // and the text comes back unchanged.
        if (placeholder == name && GetKnownFolderPath(folder, folderPath))
            return folderPath + text.substr(close + 1);
    }
    return text;
}

bool ReadFileVersion(const boost::filesystem::path& path, std::string& version)
{
    std::uint32_t mostSignificant = 0;
    std::uint32_t leastSignificant = 0;
    if (!Velmora::Platform::ReadFileVersionResource(path.string(), mostSignificant,
                                                    leastSignificant))
        return false;
    // The high 16 bits of each half give the first part and the low 16 bits the second; for
    // example, mostSignificant 0x012C0002 gives "300.2".
    version = std::to_string(mostSignificant >> 16) + "." +
              std::to_string(mostSignificant & 0xFFFF) + "." +
              std::to_string(leastSignificant >> 16) + "." +
              std::to_string(leastSignificant & 0xFFFF);
    return true;
}

bool ReadRegistryString(const std::string& key, const std::string& valueName, std::string& text)
{
    static const std::array<std::pair<const char*, RegistryRoot>, 3> roots{{
        {"HKEY_CURRENT_USER", RegistryRoot::CurrentUser},
        {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine},
        {"HKEY_CLASSES_ROOT", RegistryRoot::ClassesRoot},
    }};
    const auto root = std::find_if(roots.begin(), roots.end(),
                                   [&key](const auto& candidate)
                                   { return StartsWithNoCase(key, candidate.first); });
    if (root == roots.end())
    {
        CSingleton<CLog>::GetInstance()->Error(
            "external", "Reg Key is none of {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, "
                        "HKEY_CLASSES_ROOT}\n The registrykey could not be resolved.");
        return false;
    }
    // Everything up to the first backslash, the root name, is dropped:
    // "HKEY_LOCAL_MACHINE\SOFTWARE\Velmora" leaves "SOFTWARE\Velmora". Forward slashes are not
    // separators here.
    const std::size_t separator = key.find('\\');
    const std::string subKey = separator == std::string::npos ? key : key.substr(separator + 1);

    std::u16string value;
    // The 2,047-unit limit counts the value as returned, before it is cut at its first NUL.
    if (!Velmora::Platform::ReadRegistryStringValue(root->second, subKey, valueName, value) ||
        value.size() > MaxRegistryUnits)
        return false;
    // The text ends at its first NUL, as a C string would.
    value = value.substr(0, value.find(u'\0'));
    std::string narrow;
    Poco::UnicodeConverter::convert(Poco::UTF16String(value.begin(), value.end()), narrow);
    // A value within the unit limit can still fail here, because a non-ASCII character takes more
    // than one UTF-8 byte for one UTF-16 unit.
    if (narrow.size() > MaxRegistryBytes)
        return false;
    // text is assigned only here, so it keeps its old content on every false return.
    text = narrow;
    return true;
}

} // namespace Velmora::UpdateManager
