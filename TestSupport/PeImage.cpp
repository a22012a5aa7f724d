/*
 * Builds a small PE image in a growable buffer: Bytes writes little-endian words and dwords at the
 * offset At last set, filling any gap with zeros, so MinimalPeImage writes only the nonzero
 * fields. The headers point one section at file offset 0x200, where a three-level resource tree
 * leads to a 92-byte version block whose fixed part carries the requested file version.
 */
#include "TestSupport/PeImage.h"

namespace Velmora::Testing
{
namespace
{

class Bytes
{
public:
    void At(std::size_t offset) { position = offset; }
    void Word(std::uint32_t value) { Put(value, 2); }
    void Dword(std::uint32_t value) { Put(value, 4); }
    void Text(const std::string& text)
    {
        for (char character : text)
            Put(static_cast<unsigned char>(character), 1);
    }
    std::string Take() { return std::move(bytes); }

private:
    void Put(std::uint32_t value, std::size_t count)
    {
        // Growing with zero bytes is what leaves every unwritten field zero.
        if (bytes.size() < position + count)
            bytes.resize(position + count, '\0');
        for (std::size_t index = 0; index < count; ++index)
            bytes[position++] = static_cast<char>(value >> (8 * index) & 0xFF);
    }

    std::string bytes;
    std::size_t position = 0;
};

} // namespace

std::string MinimalPeImage(std::uint32_t versionMs, std::uint32_t versionLs, bool pe64)
{
    constexpr std::uint32_t ResourceRva = 0x1000;
    constexpr std::uint32_t ResourceFileOffset = 0x200;
    // 0x58 bytes of directory tables and data entry, then the 92-byte version block: 40 header
    // bytes plus the 52-byte fixed block.
    constexpr std::uint32_t ResourceSize = 0x58 + 92;
    const std::uint32_t optionalSize = pe64 ? 240 : 224;
    // The PE signature at 0x40, plus 4 signature bytes and the 20-byte file header, gives 0x58.
    const std::size_t optional = 0x58;
    // 224 and 240 are these 96 or 112 bytes plus sixteen 8-byte data directories.
    const std::size_t directories = optional + (pe64 ? 112 : 96);

    Bytes image;
    image.Text("MZ");
    image.At(0x3C);
    image.Dword(0x40);
    image.At(0x40);
    image.Text(std::string("PE\0\0", 4));
    image.Word(pe64 ? 0x8664 : 0x14C); // machine
    image.Word(1);                     // sections
    image.At(0x54);
    image.Word(optionalSize);
    image.Word(0x0102); // an executable image
    image.At(optional);
    image.Word(pe64 ? 0x20B : 0x10B);
    image.At(directories - 4);
    image.Dword(16); // data directories
    // The resource directory is the third entry, 2 * 8 bytes in.
    image.At(directories + 2 * 8);
    image.Dword(ResourceRva);
    image.Dword(ResourceSize);

    image.At(optional + optionalSize);
    image.Text(".rsrc");
    image.At(optional + optionalSize + 8);
    image.Dword(ResourceSize);
    image.Dword(ResourceRva);
    image.Dword(ResourceSize);
    image.Dword(ResourceFileOffset);

    // Type directory (RT_VERSION), name directory (1), language directory, data entry.
    const std::size_t resources = ResourceFileOffset;
    // Each directory is 16 bytes with its count of id entries at 14, followed by one 8-byte entry
    // whose high bit marks an offset to the next directory. The tables sit at 0, 0x18 and 0x30;
    // the data entry at 0x48 ends at 0x58.
    image.At(resources + 14);
    image.Word(1);
    image.Dword(16);
    image.Dword(0x80000000u | 0x18);
    image.At(resources + 0x18 + 14);
    image.Word(1);
    image.Dword(1);
    image.Dword(0x80000000u | 0x30);
    image.At(resources + 0x30 + 14);
    image.Word(1);
    image.Dword(0x409);
    image.Dword(0x48);
    image.At(resources + 0x48);
    // An RVA, not a file offset: ResourceRva + 0x58 maps to file offset 0x200 + 0x58,
    // MinimalPeVersionBlockOffset.
    image.Dword(ResourceRva + 0x58);
    image.Dword(92);

    image.At(MinimalPeVersionBlockOffset);
    image.Word(92); // length
    image.Word(52); // fixed block length
    image.Word(0);  // binary
    for (char character : std::string("VS_VERSION_INFO"))
        image.Word(static_cast<unsigned char>(character));
    image.Word(0);
    // 6 header bytes plus the key's 16 UTF-16 units with its terminator make 38 bytes, padded to
    // 40.
    image.At(MinimalPeFixedInfoOffset);
    image.Dword(0xFEEF04BDu);
    image.Dword(0x00010000u);
    image.Dword(versionMs);
    image.Dword(versionLs);
    image.Dword(VersionHalf(9, 9)); // product version, not read
    image.Dword(VersionHalf(9, 9));
    // Writing the last dword stretches the buffer to the fixed block's full 52 bytes, so the image
    // ends at 0x200 + 0x58 + 92.
    image.At(MinimalPeFixedInfoOffset + 52 - 4);
    image.Dword(0);
    return image.Take();
}

} // namespace Velmora::Testing
