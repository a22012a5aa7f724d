// The fixed file version of a Windows program image, read from the file as the PE/COFF
// format lays it out: the DOS header's pointer to the PE header, the optional header's
// resource table, the resource directory's RT_VERSION entry (its first name, its first
// language), and the VS_VERSION_INFO block with its fixed block. Every offset and length
// comes from the file and is checked against its size before it is read.

#include "Platform/DescriptorLinux.h"
#include "Platform/Platform.h"

#include <array>
#include <cerrno>
#include <optional>
#include <unistd.h>
#include <vector>

namespace Velmora::Platform
{
namespace
{

constexpr std::uint32_t ResourceTypeVersion = 16;
constexpr std::uint32_t ResourceTableIndex = 2;
constexpr std::uint32_t SubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t FixedInfoSignature = 0xFEEF04BDu;
constexpr std::size_t FixedInfoSize = 52;
// wLength, wValueLength, wType, then the key "VS_VERSION_INFO" with its terminator, padded
// to a 32-bit boundary.
constexpr std::size_t FixedInfoOffset = 40;
constexpr char16_t VersionInfoKey[] = u"VS_VERSION_INFO";

std::uint32_t LittleEndian32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Random access to a regular file, refusing any read that would go past its end. Anything
// else at the path (a folder, a pipe, a device) reads as empty without being opened
// (OpenRegularFile), and what is measured is what is read.
class ImageFile
{
public:
    explicit ImageFile(const std::string& path)
    {
        FileIdentity identity;
        int errorCode = 0;
        if (OpenRegularFile(path, file, errorCode) && FileIdentityOf(file, identity, errorCode))
            size = identity.size;
    }

    bool Read(std::uint64_t offset, void* buffer, std::size_t length)
    {
        if (offset > size || length > size - offset)
            return false;
        auto* bytes = static_cast<char*>(buffer);
        while (length > 0)
        {
            const ssize_t count =
                pread(static_cast<int>(file.Native()), bytes, length, static_cast<off_t>(offset));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            bytes += count;
            offset += static_cast<std::uint64_t>(count);
            length -= static_cast<std::size_t>(count);
        }
        return true;
    }

    std::optional<std::uint16_t> Word(std::uint64_t offset)
    {
        std::array<unsigned char, 2> bytes{};
        if (!Read(offset, bytes.data(), bytes.size()))
            return std::nullopt;
        return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    }

    std::optional<std::uint32_t> Dword(std::uint64_t offset)
    {
        std::array<unsigned char, 4> bytes{};
        if (!Read(offset, bytes.data(), bytes.size()))
            return std::nullopt;
        return LittleEndian32(bytes.data());
    }

private:
    FileHandle file;
    std::uint64_t size = 0;
};

struct Section
{
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

class PeImage
{
public:
    explicit PeImage(const std::string& path) : file(path) {}

    bool ReadFixedVersion(std::uint32_t& versionMs, std::uint32_t& versionLs)
    {
        std::uint32_t resourceRva = 0;
        if (!ReadHeaders(resourceRva))
            return false;
        const std::optional<std::uint64_t> resources = FileOffset(resourceRva);
        if (!resources)
            return false;
        // Type, then name, then language: the first two levels lead to directories, the
        // third to the data entry.
        std::optional<std::uint32_t> entry = FindEntry(*resources, 0, ResourceTypeVersion);
        if (!entry || (*entry & SubdirectoryFlag) == 0)
            return false;
        entry = FindEntry(*resources, *entry & ~SubdirectoryFlag, std::nullopt);
        if (!entry || (*entry & SubdirectoryFlag) == 0)
            return false;
        entry = FindEntry(*resources, *entry & ~SubdirectoryFlag, std::nullopt);
        if (!entry || (*entry & SubdirectoryFlag) != 0)
            return false;
        const std::optional<std::uint32_t> dataRva = file.Dword(*resources + *entry);
        const std::optional<std::uint32_t> dataSize = file.Dword(*resources + *entry + 4);
        if (!dataRva || !dataSize)
            return false;
        const std::optional<std::uint64_t> data = FileOffset(*dataRva);
        if (!data)
            return false;
        return ReadVersionBlock(*data, *dataSize, versionMs, versionLs);
    }

private:
    bool ReadHeaders(std::uint32_t& resourceRva)
    {
        const std::optional<std::uint16_t> dosMagic = file.Word(0);
        const std::optional<std::uint32_t> peOffset = file.Dword(0x3C);
        if (dosMagic != 0x5A4D || !peOffset)
            return false;
        const std::optional<std::uint32_t> signature = file.Dword(*peOffset);
        if (signature != 0x00004550u)
            return false;
        const std::uint64_t coff = std::uint64_t{*peOffset} + 4;
        const std::optional<std::uint16_t> sectionCount = file.Word(coff + 2);
        const std::optional<std::uint16_t> optionalSize = file.Word(coff + 16);
        if (!sectionCount || !optionalSize)
            return false;
        const std::uint64_t optional = coff + 20;
        const std::optional<std::uint16_t> magic = file.Word(optional);
        std::uint64_t countOffset = 0;
        if (magic == 0x10B)
            countOffset = 92; // PE32
        else if (magic == 0x20B)
            countOffset = 108; // PE32+
        else
            return false;
        const std::optional<std::uint32_t> directoryCount = file.Dword(optional + countOffset);
        const std::uint64_t resourceEntry = countOffset + 4 + 8 * ResourceTableIndex;
        if (!directoryCount || *directoryCount <= ResourceTableIndex ||
            resourceEntry + 8 > *optionalSize)
            return false;
        const std::optional<std::uint32_t> rva = file.Dword(optional + resourceEntry);
        const std::optional<std::uint32_t> size = file.Dword(optional + resourceEntry + 4);
        if (!rva || !size || *rva == 0 || *size == 0)
            return false;
        resourceRva = *rva;

        const std::uint64_t table = optional + *optionalSize;
        for (std::uint16_t index = 0; index < *sectionCount; ++index)
        {
            std::array<unsigned char, 40> header{};
            if (!file.Read(table + 40u * index, header.data(), header.size()))
                return false;
            sections.push_back(Section{LittleEndian32(&header[12]), LittleEndian32(&header[16]),
                                       LittleEndian32(&header[20])});
        }
        return true;
    }

    // Where the image's address rva lies in the file: inside a section's raw data.
    std::optional<std::uint64_t> FileOffset(std::uint32_t rva) const
    {
        for (const Section& section : sections)
        {
            if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize)
                return std::uint64_t{section.rawOffset} + (rva - section.virtualAddress);
        }
        return std::nullopt;
    }

    // The OffsetToData of the directory's entry with the given id (a named entry never
    // matches), or of its first entry when no id is given.
    std::optional<std::uint32_t> FindEntry(std::uint64_t resources, std::uint32_t directory,
                                           std::optional<std::uint32_t> id)
    {
        const std::uint64_t start = resources + directory;
        const std::optional<std::uint16_t> named = file.Word(start + 12);
        const std::optional<std::uint16_t> numbered = file.Word(start + 14);
        if (!named || !numbered)
            return std::nullopt;
        const unsigned count = unsigned{*named} + *numbered;
        for (unsigned index = 0; index < count; ++index)
        {
            const std::uint64_t entry = start + 16 + 8u * index;
            const std::optional<std::uint32_t> name = file.Dword(entry);
            const std::optional<std::uint32_t> offset = file.Dword(entry + 4);
            if (!name || !offset)
                return std::nullopt;
            if (!id || *name == *id)
                return offset;
        }
        return std::nullopt;
    }

    bool ReadVersionBlock(std::uint64_t data, std::uint32_t dataSize, std::uint32_t& versionMs,
                          std::uint32_t& versionLs)
    {
        std::array<unsigned char, FixedInfoOffset + FixedInfoSize> block{};
        if (dataSize < block.size() || !file.Read(data, block.data(), block.size()))
            return false;
        const unsigned length = block[0] | block[1] << 8;
        const unsigned valueLength = block[2] | block[3] << 8;
        if (length < block.size() || length > dataSize || valueLength < FixedInfoSize)
            return false;
        for (std::size_t index = 0; index < std::size(VersionInfoKey); ++index)
        {
            const unsigned unit = block[6 + 2 * index] | block[7 + 2 * index] << 8;
            if (unit != static_cast<unsigned>(VersionInfoKey[index]))
                return false;
        }
        const unsigned char* fixed = &block[FixedInfoOffset];
        if (LittleEndian32(fixed) != FixedInfoSignature)
            return false;
        versionMs = LittleEndian32(fixed + 8);
        versionLs = LittleEndian32(fixed + 12);
        return true;
    }

    ImageFile file;
    std::vector<Section> sections;
};

} // namespace

bool ReadFileVersionResource(const std::string& path, std::uint32_t& versionMs,
                             std::uint32_t& versionLs)
{
    std::uint32_t mostSignificant = 0;
    std::uint32_t leastSignificant = 0;
    if (!PeImage(path).ReadFixedVersion(mostSignificant, leastSignificant))
        return false;
    versionMs = mostSignificant;
    versionLs = leastSignificant;
    return true;
}

} // namespace Velmora::Platform
