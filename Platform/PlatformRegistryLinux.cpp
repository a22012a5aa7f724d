// The registry, read only, from a registry export file: the file named by
// UPDATER_REGISTRY_FILE (unset or empty: an empty registry), read again on every query.
//
// The file is what the registry editor exports: "Windows Registry Editor Version 5.00" (in
// UTF-16LE with a byte-order mark, or UTF-8) or "REGEDIT4" (in UTF-8, or else in the ANSI
// code page 1252 as Windows writes it) as its first line, then sections
// "[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]" each followed by values "Name"="text" or @="text"
// (the default value), with \\ and \" escaped in names and texts. hex(1): holds a string as
// UTF-16LE bytes; "dword:", "hex:" and every other hex(n): are values of other types. A line
// ending in '\' goes on in the next one. Lines starting with ';' are comments; a line that
// is none of these is ignored, and so is a deleted key "[-...]". Where a value occurs twice
// the later one holds; "Name"=- deletes it. Key and value names compare without regard to
// case (ASCII letters). A file larger than 16 MiB, with bytes that are not valid text in its
// encoding, or without the first line, holds nothing.

#include "Platform/Platform.h"
#include "Platform/TextChecks.h"

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>
#include <Poco/UnicodeConverter.h>
#include <Poco/Windows1252Encoding.h>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace Velmora::Platform
{
namespace
{

constexpr std::size_t MaxExportFileSize = 16 * 1024 * 1024;

// A pipe or device named as the file is not opened (OpenRegularFile): it holds nothing.
std::optional<std::string> ReadExportFile()
{
    const char* location = std::getenv("UPDATER_REGISTRY_FILE");
    if (location == nullptr || *location == '\0')
        return std::nullopt;
    std::string content;
    int errorCode = 0;
    if (!ReadFileUpTo(location, MaxExportFileSize, content, errorCode))
        return std::nullopt;
    return content;
}

// Surrogates must come in pairs.
bool IsValidUtf16(const Poco::UTF16String& text)
{
    for (std::size_t index = 0; index < text.size(); ++index)
    {
        const unsigned unit = text[index];
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            if (index + 1 == text.size() || text[index + 1] < 0xDC00 || text[index + 1] > 0xDFFF)
                return false;
            ++index;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
    }
    return true;
}

struct ExportText
{
    std::string utf8;
    bool ansi = false; // read as code page 1252: only a REGEDIT4 file may be
};

// The file's text as UTF-8. Text without a byte-order mark that is not UTF-8 is taken as code
// page 1252, where every byte is a character.
std::optional<ExportText> DecodeExportFile(const std::string& bytes)
{
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
    {
        if (bytes.size() % 2 != 0)
            return std::nullopt;
        Poco::UTF16String units;
        units.reserve(bytes.size() / 2 - 1);
        for (std::size_t index = 2; index < bytes.size(); index += 2)
            units.push_back(
                static_cast<Poco::UTF16Char>(static_cast<unsigned char>(bytes[index]) |
                                             static_cast<unsigned char>(bytes[index + 1]) << 8));
        if (!IsValidUtf16(units))
            return std::nullopt;
        ExportText text;
        Poco::UnicodeConverter::convert(units, text.utf8);
        return text;
    }
    const bool marked = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    std::string unmarked = marked ? bytes.substr(3) : bytes;
    if (IsValidUtf8(unmarked))
        return ExportText{std::move(unmarked), false};
    // Read in code page 1252 a UTF-8 byte-order mark spoils the first line: a marked file
    // that is not UTF-8 holds nothing.
    Poco::Windows1252Encoding ansi;
    Poco::UTF8Encoding utf8;
    ExportText text{{}, true};
    if (Poco::TextConverter(ansi, utf8).convert(bytes, text.utf8) != 0)
        return std::nullopt;
    return text;
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Lines with their continuations joined.
std::vector<std::string> LogicalLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string current;
    bool continued = false;
    for (std::string line; std::getline(stream, line);)
    {
        current += Trimmed(line);
        continued = !current.empty() && current.back() == '\\';
        if (continued)
            current.pop_back();
        else
        {
            lines.push_back(current);
            current.clear();
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

bool EqualNoCase(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index)
    {
        if (std::tolower(static_cast<unsigned char>(left[index])) !=
            std::tolower(static_cast<unsigned char>(right[index])))
            return false;
    }
    return true;
}

const char* RootName(RegistryRoot root)
{
    switch (root)
    {
    case RegistryRoot::CurrentUser:
        return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::ClassesRoot:
        return "HKEY_CLASSES_ROOT";
    }
    return "";
}

// A quoted text starting at position, with \\ and \" unescaped; position ends after the
// closing quote.
std::optional<std::string> QuotedText(const std::string& line, std::size_t& position)
{
    if (position >= line.size() || line[position] != '"')
        return std::nullopt;
    std::string text;
    for (std::size_t index = position + 1; index < line.size(); ++index)
    {
        const char character = line[index];
        if (character == '"')
        {
            position = index + 1;
            return text;
        }
        if (character == '\\' && index + 1 < line.size() &&
            (line[index + 1] == '\\' || line[index + 1] == '"'))
            ++index;
        text += line[index];
    }
    return std::nullopt;
}

// "41,00,42,00" as bytes.
std::optional<std::string> HexBytes(const std::string& text)
{
    std::string bytes;
    std::istringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
    {
        item = Trimmed(item);
        if (item.empty() || item.size() > 2 ||
            !std::isxdigit(static_cast<unsigned char>(item[0])) ||
            !std::isxdigit(static_cast<unsigned char>(item.back())))
            return std::nullopt;
        bytes += static_cast<char>(std::strtoul(item.c_str(), nullptr, 16));
    }
    return bytes;
}

enum class ValueKind
{
    Deleted,
    String,
    Other,
};

struct Value
{
    ValueKind kind = ValueKind::Other;
    std::u16string text;
};

// The value of a value line's right-hand side; nullopt when it is malformed.
std::optional<Value> ParseValue(const std::string& data)
{
    if (data == "-")
        return Value{ValueKind::Deleted, {}};
    if (!data.empty() && data.front() == '"')
    {
        std::size_t position = 0;
        const std::optional<std::string> text = QuotedText(data, position);
        if (!text || !Trimmed(data.substr(position)).empty())
            return std::nullopt;
        Poco::UTF16String units;
        Poco::UnicodeConverter::convert(*text, units);
        return Value{ValueKind::String, std::u16string(units.begin(), units.end())};
    }
    const std::string stringPrefix = "hex(1):";
    if (data.compare(0, stringPrefix.size(), stringPrefix) == 0)
    {
        const std::optional<std::string> bytes = HexBytes(data.substr(stringPrefix.size()));
        if (!bytes || bytes->size() % 2 != 0)
            return std::nullopt;
        Poco::UTF16String units;
        for (std::size_t index = 0; index < bytes->size(); index += 2)
            units.push_back(
                static_cast<Poco::UTF16Char>(static_cast<unsigned char>((*bytes)[index]) |
                                             static_cast<unsigned char>((*bytes)[index + 1]) << 8));
        if (!IsValidUtf16(units))
            return std::nullopt;
        return Value{ValueKind::String, std::u16string(units.begin(), units.end())};
    }
    if (data.compare(0, 6, "dword:") == 0 || data.compare(0, 4, "hex:") == 0 ||
        data.compare(0, 4, "hex(") == 0)
        return Value{ValueKind::Other, {}};
    return std::nullopt;
}

} // namespace

bool ReadRegistryStringValue(RegistryRoot root, const std::string& subKey,
                             const std::string& valueName, std::u16string& value)
{
    const std::optional<std::string> bytes = ReadExportFile();
    if (!bytes)
        return false;
    const std::optional<ExportText> text = DecodeExportFile(*bytes);
    if (!text)
        return false;
    const std::vector<std::string> lines = LogicalLines(text->utf8);

    const std::string wantedKey = std::string(RootName(root)) + "\\" + subKey;
    bool headerSeen = false;
    bool inKey = false;
    std::optional<Value> found;
    for (const std::string& line : lines)
    {
        if (line.empty() || line.front() == ';')
            continue;
        if (!headerSeen)
        {
            if (line != "REGEDIT4" &&
                (text->ansi || line != "Windows Registry Editor Version 5.00"))
                return false;
            headerSeen = true;
            continue;
        }
        if (line.front() == '[')
        {
            const std::size_t close = line.rfind(']');
            inKey = close != std::string::npos && EqualNoCase(line.substr(1, close - 1), wantedKey);
            continue;
        }
        if (!inKey)
            continue;
        std::size_t position = 0;
        std::string name;
        if (line.front() == '@')
            position = 1;
        else if (const std::optional<std::string> quoted = QuotedText(line, position))
            name = *quoted;
        else
            continue;
        const std::string rest = Trimmed(line.substr(position));
        if (rest.empty() || rest.front() != '=' || !EqualNoCase(name, valueName))
            continue;
        if (const std::optional<Value> parsed = ParseValue(Trimmed(rest.substr(1))))
            found = parsed->kind == ValueKind::Deleted ? std::nullopt : parsed;
    }
    if (!found || found->kind != ValueKind::String)
        return false;
    value = found->text;
    return true;
}

} // namespace Velmora::Platform
