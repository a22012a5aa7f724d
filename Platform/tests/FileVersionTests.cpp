/*
 * Tests ReadFileVersionResource on images that MinimalPeImage builds and that are written to one
 * temporary file. The fixture's Read writes bytes and reads them back, and ReadsWith overwrites
 * part of a valid image before reading it. The tests cover PE32 and PE32+ images, inputs that hold
 * no image, paths that are not regular files, and one damaged structure at a time; every input
 * except the valid images must make the read return false.
 */
#include "Platform/Platform.h"
#include "TestSupport/PeImage.h"
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using Velmora::Platform::ReadFileVersionResource;
using Velmora::Testing::MinimalPeFixedInfoOffset;
using Velmora::Testing::MinimalPeImage;
using Velmora::Testing::MinimalPeVersionBlockOffset;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::VersionHalf;
using Velmora::Testing::WriteFile;

namespace
{

class FileVersionTest : public ::testing::Test
{
protected:
    // Each call overwrites the same file, so a test that reads several inputs in turn sees only
    // the latest bytes.
    bool Read(const std::string& bytes, std::uint32_t& ms, std::uint32_t& ls)
    {
        WriteFile(file, bytes);
        return ReadFileVersionResource(file.string(), ms, ls);
    }

    // Whether the image still has a version once the bytes at offset are replaced.
    bool ReadsWith(std::size_t offset, const std::string& replacement)
    {
        std::string image = MinimalPeImage(VersionHalf(1, 2), VersionHalf(3, 4));
        // Replacing exactly replacement.size() bytes keeps the image's length, so only the named
        // bytes change: "ZM" at offset 0 swaps two bytes and leaves the rest as built.
        image.replace(offset, replacement.size(), replacement);
        std::uint32_t ms = 0;
        std::uint32_t ls = 0;
        return Read(image, ms, ls);
    }

    TemporaryFolder temporary;
    // Declared after temporary, so temporary is constructed first and its Path() is ready when
    // this initializer runs.
    const fs::path file = temporary.Path() / "app.exe";
};

} // namespace

TEST_F(FileVersionTest, ReadsTheFileVersionOfThirtyTwoAndSixtyFourBitImages)
{
    for (const bool pe64 : {false, true})
    {
        SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
        std::uint32_t ms = 0;
        std::uint32_t ls = 0;
        // The two halves are built from different numbers, so a reader that swapped the words
        // would fail both checks below.
        ASSERT_TRUE(Read(MinimalPeImage(VersionHalf(300, 65535), VersionHalf(3, 4), pe64), ms, ls));
        EXPECT_EQ(ms, VersionHalf(300, 65535));
        EXPECT_EQ(ls, VersionHalf(3, 4));
    }
}

TEST_F(FileVersionTest, WhatIsNoVersionedImageHasNoVersion)
{
    const std::string image = MinimalPeImage(VersionHalf(1, 2), VersionHalf(3, 4));
    // They start at 7 and 8 so that the checks after the loop show that a refused read leaves both
    // outputs untouched.
    std::uint32_t ms = 7;
    std::uint32_t ls = 8;
    // The inputs are empty, a bare two-byte header, plain text, the valid image one byte short,
    // and the image cut 8 bytes past the fixed info offset.
    for (const std::string& bytes :
         {std::string(), std::string("MZ"), std::string("plain text"),
          image.substr(0, image.size() - 1), image.substr(0, MinimalPeFixedInfoOffset + 8)})
        EXPECT_FALSE(Read(bytes, ms, ls)) << bytes.size();
    EXPECT_EQ(ms, 7u);
    EXPECT_EQ(ls, 8u);

    EXPECT_FALSE(ReadFileVersionResource((temporary.Path() / "missing.exe").string(), ms, ls));
}

TEST_F(FileVersionTest, WhatIsNoRegularFileHasNoVersionAndIsNotWaitedFor)
{
    const fs::path fifo = temporary.Path() / "pipe.exe";
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it plainly
    // would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {temporary.Path(), fifo, fs::path("/dev/null")})
    {
        SCOPED_TRACE(path.string());
        std::promise<bool> result;
        std::future<bool> answer = result.get_future();
        // The read runs on its own thread so a hang shows up as a timeout instead of stalling the
        // test; the thread reports true if the read succeeded or changed either output.
        std::thread reader(
            [&]
            {
                std::uint32_t ms = 7;
                std::uint32_t ls = 8;
                const bool read = ReadFileVersionResource(path.string(), ms, ls);
                result.set_value(read || ms != 7 || ls != 8);
            });
        const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
        {
            ADD_FAILURE() << "the read still waits after 10 s";
            // A writer end, opened and closed, lets a reader waiting for one go on to the
            // pipe's end, so that the thread can be joined.
            const int writer = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
        }
        reader.join();
        EXPECT_FALSE(answer.get());
    }
}

TEST_F(FileVersionTest, EachDamagedStructureIsRefused)
{
    struct Case
    {
        const char* name;
        std::size_t offset;
        std::string bytes;
    };
    const Case cases[] = {
        {"DOS signature", 0, "ZM"},
        {"PE header beyond the end", 0x3C, std::string("\xFF\xFF\x00\x00", 4)},
        {"PE signature", 0x40, "PX"},
        {"optional header kind", 0x58, std::string("\x0B\x03", 2)},
        {"too few data directories", 0x58 + 92, std::string("\x02", 1)},
        {"no resource table", 0x58 + 112, std::string(4, '\0')},
        {"section count beyond the end", 0x46, std::string("\xFF\xFF", 2)},
        {"no RT_VERSION entry", 0x200 + 16, std::string("\x0E", 1)},
        {"type entry not a directory", 0x200 + 20 + 3, std::string("\x00", 1)},
        {"directory offset beyond the end", 0x200 + 20, std::string("\xF0\xFF\xFF", 3)},
        {"data outside every section", 0x248, std::string("\x00\x00\x10\x00", 4)},
        {"block longer than its data", MinimalPeVersionBlockOffset, std::string("\xFF\x00", 2)},
        {"short fixed block", MinimalPeVersionBlockOffset + 2, std::string("\x33\x00", 2)},
        {"wrong key", MinimalPeVersionBlockOffset + 6, std::string("W", 1)},
        {"fixed block signature", MinimalPeFixedInfoOffset, std::string("\xBE", 1)},
    };
    // Writing back the bytes already there must still read, so each refusal below comes from its
    // patch and not from ReadsWith itself.
    EXPECT_TRUE(ReadsWith(0, "MZ"));
    for (const Case& test : cases)
        EXPECT_FALSE(ReadsWith(test.offset, test.bytes)) << test.name;
}
