// Runs the program-image and registry-export readers over many damaged inputs. What it
// checks is that they never read out of bounds or crash: run it in the AddressSanitizer build.

#include "Platform/Platform.h"
#include "TestSupport/PeImage.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"

#include <array>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace Velmora::Platform;
using Velmora::Testing::MinimalPeImage;
using Velmora::Testing::MinimalPeVersionBlockOffset;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::VersionHalf;
using Velmora::Testing::WriteFile;

namespace
{

// Each fuzz test runs this many rounds, and the program-image test compares its count of
// successful reads with it.
constexpr int Rounds = 3000;

// Damages text in one of several ways, chosen by the generator.
class Damage
{
public:
    // A fixed seed for std::mt19937 makes every run apply the same sequence of damage, so a crash
    // recurs. The special bytes are the ones that case 1 writes.
    Damage(std::uint32_t seed, std::string specials) : random(seed), special(std::move(specials)) {}

    // Applies 1 to 4 changes, each of one of six kinds, and stops early once text is empty because
    // every kind indexes into it. An empty hotSpots lets case 2 write at any offset.
    std::string Apply(std::string text, const std::vector<std::size_t>& hotSpots)
    {
        const int changes = 1 + static_cast<int>(Next(4));
        for (int change = 0; change < changes && !text.empty(); ++change)
        {
            switch (Next(6))
            {
            case 0: // a random byte anywhere
                text[Next(text.size())] = static_cast<char>(Next(256));
                break;
            case 1: // a byte the format gives meaning to
                text[Next(text.size())] = special[Next(special.size())];
                break;
            case 2: // a field the readers follow, set to an edge value
            {
                const std::size_t at =
                    hotSpots.empty() ? Next(text.size()) : hotSpots[Next(hotSpots.size())];
                static const std::array<std::uint32_t, 6> edges{
                    0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x80000010u};
                // Half the time an edge value, otherwise a number up to twice the text's length:
                // for a 1000-byte text that is 0 to 2000, so offsets and sizes land inside and
                // just past the end.
                const std::uint32_t value =
                    Next(2) == 0 ? edges[Next(edges.size())]
                                 : static_cast<std::uint32_t>(Next(text.size() * 2 + 1));
                // Writes the value low byte first and stops at the end of the text: 0x80000010
                // becomes 10 00 00 80, and two bytes before the end only 10 00 are written.
                for (std::size_t index = 0; index < 4 && at + index < text.size(); ++index)
                    text[at + index] = static_cast<char>(value >> (8 * index) & 0xFF);
                break;
            }
            case 3: // cut short
                // Next(size) is below size, so this always drops at least one byte.
                text.resize(Next(text.size()));
                break;
            case 4: // a piece repeated
            {
                const std::size_t from = Next(text.size());
                // substr clamps a count that runs past the end; up to 63 bytes are copied and
                // inserted before an existing byte.
                text.insert(Next(text.size()), text.substr(from, Next(64)));
                break;
            }
            default: // a piece removed
                // erase clamps its count as well, so up to 15 bytes go, and fewer near the end.
                text.erase(Next(text.size()), Next(16));
                break;
            }
        }
        return text;
    }

private:
    std::size_t Next(std::size_t bound)
    {
        // Next(0) yields 0; without this, bound - 1 would wrap and allow any value up to the
        // type's maximum.
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    }

    std::mt19937 random;
    std::string special;
};

} // namespace

TEST(FormatFuzzTest, DamagedProgramImagesAreReadSafely)
{
    TemporaryFolder temporary;
    const std::string file = (temporary.Path() / "app.exe").string();
    // Offsets where the built image holds fields that the reader follows. Several match offsets
    // that the damaged-structure test patches.
    const std::vector<std::size_t> hotSpots{0x3C,
                                            0x46,
                                            0x54,
                                            0x58,
                                            0x58 + 92,
                                            0x58 + 108,
                                            0x58 + 112,
                                            0x58 + 128,
                                            0x58 + 224 + 12,
                                            0x58 + 224 + 16,
                                            0x58 + 224 + 20,
                                            0x200 + 12,
                                            0x200 + 16,
                                            0x200 + 20,
                                            0x218 + 20,
                                            0x230 + 20,
                                            0x248,
                                            0x24C,
                                            MinimalPeVersionBlockOffset};
    Damage damage(20231, std::string("\x00\x80\xFF\x10\x0B\x20", 6));
    int read = 0;
    for (int round = 0; round < Rounds; ++round)
    {
        // round % 2 alternates between 32-bit and 64-bit images.
        const std::string image = MinimalPeImage(VersionHalf(1, 2), VersionHalf(3, 4), round % 2);
        WriteFile(file, damage.Apply(image, hotSpots));
        std::uint32_t ms = 0;
        std::uint32_t ls = 0;
        // Only the count matters here; the real check is that the reader survives each input under
        // the sanitizer.
        read += ReadFileVersionResource(file, ms, ls) ? 1 : 0;
    }
    // Some damage leaves the version readable: the inputs were not all refused at the door.
    EXPECT_GT(read, 0);
    // At least one refusal shows that the damage reached the fields the reader checks.
    EXPECT_LT(read, Rounds);
}

TEST(FormatFuzzTest, DamagedRegistryExportsAreReadSafely)
{
    TemporaryFolder temporary;
    const auto file = temporary.Path() / "registry.reg";
    ScopedEnvironment environment;
    environment.Set("UPDATER_REGISTRY_FILE", file.string());
    // The sample holds a default value, escaped quotes and backslashes, a hex(1) value continued
    // on a second line, a hex(2) value and a dword.
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n"
                             "@=\"default\"\r\n"
                             "\"InstallDir\"=\"C:\\\\Program Files\\\\Velmora \\\"x\\\"\"\r\n"
                             "\"AsHex\"=hex(1):41,00,42,00,\\\r\n  43,00,00,00\r\n"
                             "\"Expandable\"=hex(2):25,00,00,00\r\n"
                             "\"Number\"=dword:00000001\r\n";
    // A byte-order mark followed by each ASCII character and a zero byte makes the UTF-16
    // little-endian form of the same text.
    std::string utf16 = "\xFF\xFE";
    for (char character : text)
    {
        utf16 += character;
        utf16 += '\0';
    }
    // The format's punctuation and line ends, plus zero and several high bytes.
    Damage damage(4711, std::string("\"\\[]=@,:()-;\r\n\x00\xFF\xFE\xC3\xD8\xDC", 21));
    for (int round = 0; round < Rounds; ++round)
    {
        // Odd rounds damage the UTF-16 copy and even rounds the plain text; with no hot spots,
        // case 2 writes at any offset.
        WriteFile(file, damage.Apply(round % 2 ? utf16 : text, {}));
        // The results and values are ignored, since only safe reading is checked.
        for (const char* name : {"", "InstallDir", "AsHex", "Expandable"})
        {
            std::u16string value;
            ReadRegistryStringValue(RegistryRoot::LocalMachine, "SOFTWARE\\Velmora\\Player", name,
                                    value);
        }
    }
}
