#include "TestSupport/TemporaryFolder.h"
#include "UpdateManager/Download/FileChecks.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

class FileChecksTest : public ::testing::Test
{
protected:
    fs::path Write(const std::string& name, const std::string& content) const
    {
        const fs::path file = folder / name;
        WriteFile(file, content);
        return file;
    }

    TemporaryFolder temporary;
    const fs::path folder = temporary.Path();
};

std::string AllByteValues(std::size_t repeats)
{
    std::string bytes;
    for (std::size_t round = 0; round < repeats; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.push_back(static_cast<char>(value));
    return bytes;
}

} // namespace

TEST_F(FileChecksTest, SizesAndDigestsOfFilesAroundTheBlockSize)
{
    struct Case
    {
        const char* name;
        std::string content;
        const char* md5;
    };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"fox", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"one block", std::string(8192, 'a'), "221994040b14294bdf7fbc128e66633c"},
        {"one block and a byte", std::string(8193, 'a'), "b7652d9bca37038c342cc0c492dd70f9"},
        {"two blocks", std::string(16384, 'a'), "09b47cf07c9d0ea589e0e2aa7d0d3550"},
        {"binary", AllByteValues(40), "c3cd26e07e555c0116db237fbc06d99c"},
        {"million", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        const fs::path file = Write(test.name, test.content);
        EXPECT_EQ(GetFileSize(file), test.content.size());
        EXPECT_EQ(ComputeFileMd5(file), test.md5);
    }
}

TEST_F(FileChecksTest, WhatIsNoReadableFileHasSizeZeroAndNoDigest)
{
    const fs::path fifo = folder / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A pipe with no writer would block a reader for ever.
    for (const fs::path& path : {folder / "missing", folder, fifo, fs::path()})
    {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(GetFileSize(path), 0u);
        EXPECT_EQ(ComputeFileMd5(path), "");
    }
}

TEST_F(FileChecksTest, SizesOfFilesBeyondFourGigabytesAreExact)
{
    const fs::path file = Write("sparse", "");
    const std::uint64_t size = 5'000'000'123ull;
    fs::resize_file(file, size);
    EXPECT_EQ(GetFileSize(file), size);
}

TEST(DigestsMatchTest, ComparesWithoutRegardToCaseAndNeverMatchesAnEmptyDigest)
{
    struct Case
    {
        const char* first;
        const char* second;
        bool match;
    };
    const Case cases[] = {
        {"9e107d9d372bb6826bd81d3542a419d6", "9e107d9d372bb6826bd81d3542a419d6", true},
        {"9e107d9d372bb6826bd81d3542a419d6", "9E107D9D372BB6826BD81D3542A419D6", true},
        {"9E107d9d372bb6826bd81d3542a419D6", "9e107d9d372bb6826bd81d3542a419d6", true},
        {"9e107d9d372bb6826bd81d3542a419d6", "9e107d9d372bb6826bd81d3542a419d7", false},
        {"9e107d9d372bb6826bd81d3542a419d6", "9e107d9d372bb6826bd81d3542a419d", false},
        {"", "9e107d9d372bb6826bd81d3542a419d6", false},
        {"9e107d9d372bb6826bd81d3542a419d6", "", false},
        {"", "", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(DigestsMatch(test.first, test.second), test.match)
            << '"' << test.first << "\" vs \"" << test.second << '"';
}

TEST(HasPlainFileNameTest, RefusesPathsThatNameAFolder)
{
    struct Case
    {
        const char* path;
        bool plain;
    };
    // The Downloads folder joined with a URL's last segment.
    const Case cases[] = {
        {"/home/user/Downloads/setup.exe", true},
        {"/home/user/Downloads/.confirm", true},
        {"setup.exe", true},
        {"/home/user/Downloads/", false},
        {"/home/user/Downloads/.", false},
        {"/home/user/Downloads/..", false},
        {"..", false},
        {"/", false},
        {"", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(HasPlainFileName(test.path), test.plain) << '"' << test.path << '"';
}
