#include "Platform/Platform.h"
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

namespace fs = boost::filesystem;
using namespace Velmora::Platform;
using Velmora::Testing::ReadFile;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

// Reads the whole file and asks for a proof; the content read goes to content.
std::optional<FileIdentity> Proof(const fs::path& file, std::string* content = nullptr,
                                  const std::function<void()>& duringRead = {})
{
    std::optional<FileIdentity> proof;
    int errorCode = 0;
    bool first = true;
    const bool read = ReadWholeFile(
        file.string(), 4096,
        [&](const char* data, std::size_t size)
        {
            if (content != nullptr)
                content->append(data, size);
            if (first && duringRead)
                duringRead();
            first = false;
        },
        &proof, errorCode);
    EXPECT_TRUE(read) << file << ": error " << errorCode;
    return proof;
}

std::optional<FileIdentity> IdentityAt(const fs::path& file)
{
    FileIdentity identity;
    int errorCode = 0;
    if (!FileIdentityAt(file.string(), identity, errorCode))
        return std::nullopt;
    return identity;
}

void OverwriteFirstByte(const fs::path& file, char byte)
{
    std::fstream stream(file.string(), std::ios::in | std::ios::out | std::ios::binary);
    stream.put(byte);
}

} // namespace

TEST(FileIdentityTest, AProvenFileKeepsItsIdentityUntilItChanges)
{
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "setup.exe";
    const std::string bytes(10000, 'a');
    struct Case
    {
        const char* what;
        std::function<void()> change;
        bool same;
    };
    const Case cases[] = {
        {"left alone", [] {}, true},
        {"read again", [&file] { ReadFile(file); }, true},
        {"one byte written in place, right away", [&file] { OverwriteFirstByte(file, 'b'); },
         false},
        {"the same bytes in a new file put in its place",
         [&]
         {
             const fs::path replacement = temporary.Path() / "replacement";
             WriteFile(replacement, bytes);
             fs::rename(replacement, file);
         },
         false},
        {"its times touched", [&file] { utimes(file.c_str(), nullptr); }, false},
        {"its permissions changed", [&file] { chmod(file.c_str(), 0700); }, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        WriteFile(file, bytes);
        std::string content;
        const std::optional<FileIdentity> proof = Proof(file, &content);
        ASSERT_TRUE(proof.has_value());
        EXPECT_EQ(content, bytes);
        EXPECT_EQ(proof->size, bytes.size());
        EXPECT_EQ(IdentityAt(file), proof);
        test.change();
        EXPECT_EQ(IdentityAt(file) == proof, test.same);
    }
}

TEST(FileIdentityTest, AFileChangedWhileItIsReadIsNotProven)
{
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "setup.exe";
    WriteFile(file, std::string(20000, 'a'));
    EXPECT_FALSE(Proof(file, nullptr, [&file] { OverwriteFirstByte(file, 'b'); }).has_value());
    EXPECT_TRUE(Proof(file).has_value());
}

TEST(FileIdentityTest, WhatIsNoRegularFileHasNoIdentityAndIsNotRead)
{
    TemporaryFolder temporary;
    const fs::path fifo = temporary.Path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case
    {
        fs::path path;
        int error;
    };
    // A pipe without a writer would block a reader for ever.
    const Case cases[] = {
        {temporary.Path() / "missing", ENOENT},
        {temporary.Path(), EISDIR},
        {fifo, EINVAL},
        {"", ENOENT},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.path.string());
        FileIdentity identity;
        int errorCode = 0;
        EXPECT_FALSE(FileIdentityAt(test.path.string(), identity, errorCode));
        EXPECT_EQ(errorCode, test.error);

        std::optional<FileIdentity> proof = FileIdentity{};
        bool consumed = false;
        errorCode = 0;
        EXPECT_FALSE(ReadWholeFile(
            test.path.string(), 4096, [&consumed](const char*, std::size_t) { consumed = true; },
            &proof, errorCode));
        EXPECT_EQ(errorCode, test.error);
        EXPECT_FALSE(consumed);
        EXPECT_FALSE(proof.has_value());
    }
}
