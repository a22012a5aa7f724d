/*
 * Checks how Installer turns the local and latest versions, the installer file and its sibling
 * ".confirm" record into a product status and size, how it writes that record, and how it runs the
 * installer. The InstallerTest fixture gives each test a fresh Downloads folder under a temporary
 * root. Tests build Installers through Checked or directly, then assert on GetState, GetSize, the
 * entries left on disk and the captured log. Capture starts in SetUp and is read once with
 * LogOutput at the end, because reading stops it. Table-driven tests reuse the same two paths, so
 * each case recreates both entries before it constructs its Installer.
 */
#include "TestSupport/LogCapture.h"
#include "TestSupport/TemporaryFolder.h"
#include "TestSupport/TestInstaller.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Install/Installer.h"

#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;
using Velmora::Testing::CopyTestInstaller;
using Velmora::Testing::CountOf;
using Velmora::Testing::FullFileSystem;
using Velmora::Testing::LogCapture;
using Velmora::Testing::ReadOnlyFolder;
using Velmora::Testing::RecordedArguments;
using Velmora::Testing::ReturnsWithoutBlockingOn;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

// The local-version value for a product that is not installed; paired with Latest, it makes the
// version check call for an update, so the files get examined.
constexpr const char* NotInstalled = "not_installed";
constexpr const char* Latest = "1.2.0.0";
// The release's digest, which a ".confirm" file must record.
constexpr const char* ReleaseDigest = "0123456789abcdef0123456789abcdef";

// nullopt tells a missing file from an empty one.
std::optional<std::string> ReadFile(const fs::path& file)
{
    // This is false for folders and pipes as well as for missing entries, so all of them read as
    // nullopt.
    if (!fs::is_regular_file(file))
        return std::nullopt;
    return Velmora::Testing::ReadFile(file);
}

// Returns only bare names, and a set compares regardless of order, so an equality check catches
// any leftover or newly created entry, such as a temporary file.
std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Builds the four-space-indented layout that WriteConfirmFile produces, with both values as JSON
// strings and a final newline. The arguments are pasted in without escaping, so they must not
// contain quotes or backslashes.
std::string PrettyConfirm(const std::string& size, const std::string& checksum)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"" + checksum + "\"\n}\n";
}

class InstallerTest : public ::testing::Test
{
protected:
    // The two paths are siblings, and the confirm name is the installer name plus ".confirm",
    // which a later test checks against GetConfirmFilePath.
    void SetUp() override
    {
        downloads = root / "Downloads";
        fs::create_directories(downloads);
        installerPath = downloads / "setup.exe";
        confirmPath = downloads / "setup.exe.confirm";

        // Capture begins before any Installer exists, because constructing one already examines
        // files and logs; the Run test restarts it with another setting.
        log.emplace("update_manager=0");
    }

    // A failure's message was captured with the log: show it.
    void TearDown() override
    {
        if (HasFailure())
            std::cout << log->Finish();
        // Clearing it here means the next test starts from a capture made fresh by SetUp.
        log.reset();
    }

    // Everything logged so far; stops the engine, so call it once, at the end.
    std::string LogOutput() { return log->Finish(); }

    // Passes 0 as the starting status rather than DownloadInProgress, so the constructor itself
    // checks versions and then files. The defaults describe a release newer than nothing installed
    // and meant for this Windows.
    Installer Checked(const fs::path& path, const std::string& local = NotInstalled,
                      const std::string& latest = Latest, bool forThisOs = true) const
    {
        return Installer("http://example.test/setup.exe", path, 0, local, latest, ReleaseDigest,
                         forThisOs);
    }

    // Declared before root, because members initialise in declaration order and root is taken from
    // its Path().
    TemporaryFolder temporary;
    const fs::path root = temporary.Path();
    fs::path downloads;
    fs::path installerPath;
    fs::path confirmPath;
    // Optional, so SetUp can create the capture, TearDown can end it, and a test can replace it.
    std::optional<LogCapture> log;
};

} // namespace

// When the versions alone settle the state, the installer path is never examined and no size is
// read.
TEST_F(InstallerTest, VersionsDecideWithoutLookingAtTheFiles)
{
    struct Case
    {
        const char* local;
        const char* latest;
        ProductStatus state;
        bool forThisOs = true; // whether the release supports the running Windows
    };
    // The first three rows expect Unknown: an empty latest, a latest of "5", and "unknown" against
    // "1.0". An installed version equal to or newer than latest is UpToDate whatever forThisOs
    // says.
    const Case cases[] = {
        {NotInstalled, "", ProductStatusCode::Unknown},
        {NotInstalled, "5", ProductStatusCode::Unknown},
        {"1.0", "unknown", ProductStatusCode::Unknown},
        {"1.2.0.0", "1.2", ProductStatusCode::UpToDate},
        {"2.0", "1.9.9.9", ProductStatusCode::UpToDate},
        // The Windows rule only concerns an update that is needed.
        {NotInstalled, "", ProductStatusCode::Unknown, false},
        {"1.2.0.0", "1.2", ProductStatusCode::UpToDate, false},
        {NotInstalled, Latest, ProductStatusCode::OsNotSupported, false},
    };
    // Were the files looked at, this path (a folder) would give Error and a log line.
    for (const Case& test : cases)
    {
        SCOPED_TRACE(std::string(test.local) + " / " + test.latest +
                     (test.forThisOs ? "" : ", for another Windows"));
        const Installer installer = Checked(downloads, test.local, test.latest, test.forThisOs);
        EXPECT_EQ(installer.GetState(), test.state);
        // The size stays 0 because no file size is read.
        EXPECT_EQ(installer.GetSize(), 0);
    }
    // Every Installer log line carries this tag, so finding none shows that nothing warned or
    // failed during the checks.
    EXPECT_EQ(LogOutput().find("| update_manager"), std::string::npos);
}

TEST_F(InstallerTest, ADownloadInProgressKeepsItsStatusAndForgetsTheSize)
{
    // A 1000-byte partial file with no ".confirm".
    WriteFile(installerPath, std::string(1000, 'x'));
    Installer installer("http://example.test/setup.exe", installerPath,
                        ProductStatusCode::DownloadInProgress, NotInstalled, Latest);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadInProgress);
    // Even with 1000 bytes on disk, an installer that starts as DownloadInProgress reports size 0.
    EXPECT_EQ(installer.GetSize(), 0);

    installer.SetState(ProductStatusCode::InstallerAvailable);
    // From any other state, CheckState reads the file: a partial file with no record gives
    // DownloadPaused and its byte count.
    installer.CheckState(NotInstalled, Latest);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadPaused);
    EXPECT_EQ(installer.GetSize(), 1000);
    installer.SetState(ProductStatusCode::DownloadInProgress);
    // Back in DownloadInProgress, CheckState leaves the status as it is and the size drops to 0
    // again.
    installer.CheckState(NotInstalled, Latest);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadInProgress);
    EXPECT_EQ(installer.GetSize(), 0);
}

// Each row sets up the installer and ".confirm" entries, constructs an Installer and checks its
// status, its size, whether the record survived and the exact set of log lines.
TEST_F(InstallerTest, CheckStateFollowsTheFilesOnDisk)
{
    enum class Entry
    {
        None,
        File,
        Folder,
        Loop, // a symbolic link to itself: examining it fails
    };
    struct Case
    {
        const char* name;
        Entry installer;
        std::string installerContent;
        Entry confirm;
        std::string confirmContent;
        ProductStatus state;
        std::int64_t size;
        bool confirmKept;
        std::vector<std::string> logLines; // each ends in a line end
    };
    const std::string kilobyte(1000, 'x');
    // Every byte value from 0 to 255 once, including NUL and bytes that are not valid text, which
    // must fail to parse as JSON.
    std::string binary;
    for (int value = 0; value < 256; ++value)
        binary.push_back(static_cast<char>(value));
    // Valid JSON with a matching size but over 200 KiB long, so only the 65536-byte read limit
    // rejects it.
    const std::string huge =
        "{\"size\": \"1000\", \"padding\": \"" + std::string(200 * 1024, ' ') + "\"}";
    // The start of the read-error line; rows append the reason in brackets, and a lone "(" accepts
    // any reason.
    const std::string reading = "| error  | Error reading confirm file " + confirmPath.string();

    // Status values appear as raw numbers. Confirmed rows keep the record and report size 0. Rows
    // whose size is wrong or cannot be parsed expect the record removed and the partial size of
    // 1000 reported. "above 32 bits" still has to compare unequal to 1000 instead of wrapping. A
    // folder or a looping link at either path is left in place.
    const Case cases[] = {
        {"nothing on disk", Entry::None, "", Entry::None, "", 2, 0, false, {}},
        {"a .confirm without installer stays",
         Entry::None,
         "",
         Entry::File,
         PrettyConfirm("1000", "x"),
         2,
         0,
         true,
         {}},
        {"partial download", Entry::File, kilobyte, Entry::None, "", 4, 1000, false, {}},
        {"confirmed by a string",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000", ReleaseDigest),
         6,
         0,
         true,
         {}},
        {"confirmed by a number",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"size\": 1000, \"checksum\": \"" + std::string(ReleaseDigest) + "\"}",
         6,
         0,
         true,
         {}},
        {"confirmed with spaces",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"size\": \" 1000 \", \"checksum\": \"" + std::string(ReleaseDigest) + "\"}",
         6,
         0,
         true,
         {}},
        {"the digest in capitals",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000", boost::algorithm::to_upper_copy(std::string(ReleaseDigest))),
         6,
         0,
         true,
         {}},
        // Complete, but not the release: the update manager deletes both files.
        {"another release's digest",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000", "00000000000000000000000000000000"),
         5,
         0,
         true,
         {}},
        {"no digest", Entry::File, kilobyte, Entry::File, "{\"size\": 1000}", 5, 0, true, {}},
        {"an empty digest",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000", ""),
         5,
         0,
         true,
         {}},
        {"the digest is an object",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"size\": 1000, \"checksum\": {\"md5\": \"" + std::string(ReleaseDigest) + "\"}}",
         5,
         0,
         true,
         {}},
        {"smaller size",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("999", ""),
         4,
         1000,
         false,
         {}},
        {"trailing letters",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000x", ""),
         4,
         1000,
         false,
         {}},
        {"a word",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("thousand", ""),
         4,
         1000,
         false,
         {}},
        {"above 32 bits",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("3000000000", ""),
         4,
         1000,
         false,
         {}},
        {"decimal fraction",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"size\": 1000.0}",
         4,
         1000,
         false,
         {}},
        {"no size",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"checksum\": \"x\"}",
         4,
         1000,
         false,
         {}},
        {"size is an object",
         Entry::File,
         kilobyte,
         Entry::File,
         "{\"size\": {\"bytes\": \"1000\"}}",
         4,
         1000,
         false,
         {}},
        {"not JSON",
         Entry::File,
         kilobyte,
         Entry::File,
         "size=1000",
         4,
         1000,
         false,
         {reading + "("}},
        {"truncated",
         Entry::File,
         kilobyte,
         Entry::File,
         PrettyConfirm("1000", "abc").substr(0, 30),
         4,
         1000,
         false,
         {reading + "("}},
        {"binary", Entry::File, kilobyte, Entry::File, binary, 4, 1000, false, {reading + "("}},
        {"empty .confirm", Entry::File, kilobyte, Entry::File, "", 4, 1000, false, {reading + "("}},
        {"deeply nested .confirm is not parsed",
         Entry::File,
         kilobyte,
         Entry::File,
         std::string(64 * 1024, '['),
         4,
         1000,
         false,
         {reading + "(nested deeper than "}},
        {"huge .confirm is not read",
         Entry::File,
         kilobyte,
         Entry::File,
         huge,
         4,
         1000,
         false,
         {reading + "(larger than 65536 bytes)\n"}},
        {"empty installer never confirms",
         Entry::File,
         "",
         Entry::File,
         PrettyConfirm("0", "d41d8cd98f00b204e9800998ecf8427e"),
         4,
         0,
         false,
         {}},
        {"a .confirm folder is neither read nor removed",
         Entry::File,
         kilobyte,
         Entry::Folder,
         "",
         4,
         1000,
         true,
         {reading + "(Is a directory)\n",
          "| error  | Failed to remove " + confirmPath.string() + "(Is a directory)\n"}},
        {"an installer folder is an error and touches nothing",
         Entry::Folder,
         "",
         Entry::File,
         PrettyConfirm("1000", "x"),
         11,
         0,
         true,
         {"| error  | Invalid installer path " + installerPath.string() + "(Is a directory)\n"}},
        {"an unexaminable .confirm counts as absent",
         Entry::File,
         kilobyte,
         Entry::Loop,
         "",
         4,
         1000,
         true,
         {"| warning | Failed to check file existence. (Too many levels of symbolic links)\n"}},
        {"an unexaminable installer counts as absent",
         Entry::Loop,
         "",
         Entry::File,
         PrettyConfirm("1000", "x"),
         2,
         0,
         true,
         {"| warning | Failed to check file existence. (Too many levels of symbolic links)\n"}},
    };

    // remove_all first clears the previous case's entry, whether a file, a folder or a link, so
    // every row starts from its own layout.
    const auto create = [](const fs::path& path, Entry entry, const std::string& content)
    {
        fs::remove_all(path);
        if (entry == Entry::File)
            WriteFile(path, content);
        else if (entry == Entry::Folder)
            fs::create_directory(path);
        else if (entry == Entry::Loop)
            fs::create_symlink(path.filename(), path);
    };
    // symlink_status looks at the entry itself, so a looping link counts as present where a plain
    // status check would fail.
    const auto exists = [](const fs::path& path)
    { return fs::symlink_status(path).type() != fs::file_not_found; };

    std::vector<std::string> outputs;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        create(installerPath, test.installer, test.installerContent);
        create(confirmPath, test.confirm, test.confirmContent);

        // Constructing the Installer is what runs the check under test.
        const Installer installer = Checked(installerPath);
        EXPECT_EQ(installer.GetState(), test.state);
        EXPECT_EQ(installer.GetSize(), test.size);
        // Rows with no record have nothing to keep or remove.
        if (test.confirm != Entry::None)
        {
            EXPECT_EQ(exists(confirmPath), test.confirmKept);
        }
        // A kept record must be byte-for-byte what the row wrote, so the check never rewrites it.
        if (test.confirmKept && test.confirm == Entry::File)
        {
            EXPECT_EQ(ReadFile(confirmPath), test.confirmContent);
        }
        // What a later resume needs is never touched.
        if (test.installer == Entry::File)
        {
            EXPECT_EQ(ReadFile(installerPath), test.installerContent);
        }
        else
        {
            // A folder or looping link at the installer path stays; an absent one stays absent.
            EXPECT_EQ(exists(installerPath), test.installer != Entry::None);
        }
    }

    // Checked once after every row, because LogOutput ends the capture.
    const std::string output = LogOutput();
    std::size_t expectedLines = 0;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        for (const std::string& line : test.logLines)
            EXPECT_NE(output.find(line), std::string::npos) << line;
        expectedLines += test.logLines.size();
    }
    // Every line comes from one of the cases above, and none other is written.
    std::size_t lines = 0;
    // Counts the tag once per line. The total must equal the sum of all rows' expected lines, so
    // the row with a ".confirm" folder contributes two and any extra message fails.
    for (std::size_t at = output.find("| update_manager"); at != std::string::npos;
         at = output.find("| update_manager", at + 1))
        ++lines;
    EXPECT_EQ(lines, expectedLines) << output;
}

TEST_F(InstallerTest, WriteConfirmFileWritesThePrettyLayoutWithBothValuesAsStrings)
{
    WriteFile(installerPath, "abc");
    // A stale record with a different size and checksum shows that writing replaces the whole file
    // rather than merging into it.
    WriteFile(confirmPath, PrettyConfirm("123456789012", std::string(64, 'f')));
    Installer installer = Checked(installerPath);
    installer.SetState(ProductStatusCode::DownloadInProgress);

    // An empty argument makes WriteConfirmFile compute the checksum from the three bytes on disk.
    EXPECT_TRUE(installer.WriteConfirmFile(""));
    EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm("3", "900150983cd24fb0d6963f7d28e17f72"));
    // A given checksum is written exactly as passed, capitals included.
    EXPECT_TRUE(installer.WriteConfirmFile("0123456789ABCDEF0123456789abcdef"));
    EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm("3", "0123456789ABCDEF0123456789abcdef"));
    // Recording the file is not yet deciding the status.
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadInProgress);

    installer.SetState(ProductStatusCode::DownloadPaused);
    // The recorded size matches, and the checksum matches the release digest despite the different
    // case, so the installer becomes available.
    installer.CheckState(NotInstalled, Latest);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallerAvailable);
}

TEST_F(InstallerTest, AMissingInstallerIsRecordedAsNothingAndNeverConfirms)
{
    Installer installer = Checked(installerPath);
    // Writing succeeds even with no installer, and records size "0" with an empty checksum.
    EXPECT_TRUE(installer.WriteConfirmFile(""));
    EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm("0", ""));

    WriteFile(installerPath, "");
    // The empty file matches the recorded size of 0, yet it still gives DownloadPaused and the
    // record is deleted.
    installer.CheckState(NotInstalled, Latest);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadPaused);
    EXPECT_FALSE(fs::exists(confirmPath));
}

TEST_F(InstallerTest, InstallersOfTwoGigabytesAndMoreAreConfirmed)
{
    // Sizes at 2^31 bytes and above, up to past 2^32, to catch any 32-bit truncation when the size
    // is read or compared.
    for (const std::uint64_t size : {2'147'483'648ull, 3'000'000'000ull, 5'000'000'000ull})
    {
        SCOPED_TRACE(size);
        WriteFile(installerPath, "");
        fs::resize_file(installerPath, size); // sparse: takes no room
        Installer installer = Checked(installerPath);
        // With no record yet, the full 64-bit length is reported as the partial size.
        EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadPaused);
        EXPECT_EQ(installer.GetSize(), static_cast<std::int64_t>(size));

        // With the checksum given, the big file is not read.
        ASSERT_TRUE(installer.WriteConfirmFile(ReleaseDigest));
        // The size is written as its full decimal string, for example "5000000000".
        EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm(std::to_string(size), ReleaseDigest));
        installer.CheckState(NotInstalled, Latest);
        // Read back and compared with the file length, the large size confirms the file, and the
        // size drops to 0.
        EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallerAvailable);
        EXPECT_EQ(installer.GetSize(), 0);
        EXPECT_TRUE(fs::exists(confirmPath));
    }
}

TEST_F(InstallerTest, PathsThatNameAFolderAreRefusedAndNothingIsTouched)
{
    // What the Downloads folder joined with an empty, "." or ".." URL segment gives.
    const fs::path refused[] = {downloads / "", fs::path(downloads.string() + "/"), downloads / ".",
                                downloads / "..", downloads};
    // Entries that a confirm path made by appending ".confirm" to each refused path would hit:
    // "Downloads/.confirm", "Downloads/..confirm" from ".", "Downloads/...confirm" from "..", and
    // "Downloads.confirm" beside the folder.
    WriteFile(downloads / ".confirm", PrettyConfirm("1", "x"));
    WriteFile(downloads / "..confirm", "not JSON");
    WriteFile(downloads / "...confirm", "not JSON");
    WriteFile(root / "Downloads.confirm", "not JSON");
    // Snapshots taken before any Installer exists, so any creation or removal shows up.
    const std::set<std::string> before = Listing(downloads);
    const std::set<std::string> beforeRoot = Listing(root);

    for (const fs::path& path : refused)
    {
        SCOPED_TRACE(path.string());
        Installer installer = Checked(path);
        // Each folder-like path gives Error and size 0, and writing a record is refused as well.
        EXPECT_EQ(installer.GetState(), ProductStatusCode::Error);
        EXPECT_EQ(installer.GetSize(), 0);
        EXPECT_FALSE(installer.WriteConfirmFile("9e107d9d372bb6826bd81d3542a419d6"));
        EXPECT_EQ(Listing(downloads), before);
        EXPECT_EQ(Listing(root), beforeRoot);
    }
    EXPECT_EQ(ReadFile(downloads / ".confirm"), PrettyConfirm("1", "x"));
    EXPECT_EQ(ReadFile(root / "Downloads.confirm"), "not JSON");

    // Log lines for both kinds of refusal are expected: a path ending in a separator has no file
    // name, while the bare folder is a directory.
    const std::string output = LogOutput();
    EXPECT_NE(output.find("| error  | Invalid installer path " + downloads.string() +
                          "/(no file name)\n"),
              std::string::npos);
    EXPECT_NE(output.find("| error  | Invalid installer path " + downloads.string() +
                          "(Is a directory)\n"),
              std::string::npos);
    EXPECT_NE(output.find("| error  | Failed to write confirm file " + downloads.string() +
                          "/.confirm(the installer path has no file name)\n"),
              std::string::npos);
    EXPECT_NE(output.find("| error  | Failed to write confirm file " + downloads.string() +
                          ".confirm(the installer path is a folder)\n"),
              std::string::npos);
}

TEST_F(InstallerTest, WriteConfirmFileFailsClearlyWhereItCannotWrite)
{
    WriteFile(installerPath, "abc");
    Installer installer = Checked(installerPath);

    // A folder in the way: the rename over it fails, and the file written for it goes.
    fs::create_directory(confirmPath);
    EXPECT_FALSE(installer.WriteConfirmFile(""));
    // The folder survives empty, so nothing replaced it and nothing was written inside it.
    EXPECT_TRUE(fs::is_directory(confirmPath));
    EXPECT_TRUE(fs::is_empty(confirmPath));
    // Exactly these two names, so no temporary file is left beside them.
    EXPECT_EQ(Listing(downloads), (std::set<std::string>{"setup.exe", "setup.exe.confirm"}));
    fs::remove(confirmPath);

    // A full disk: the write fails, and leaves nothing behind.
    FullFileSystem full(64 * 1024);
    const fs::path filling = full.Path() / "setup.exe";
    // Works() is false where such a filesystem cannot be made, and these checks are then skipped.
    if (full.Works())
    {
        WriteFile(filling, std::string(128 * 1024, 'x'));
        Installer filled = Checked(filling);
        EXPECT_FALSE(filled.WriteConfirmFile("9e107d9d372bb6826bd81d3542a419d6"));
        // The failed write leaves only the installer behind.
        EXPECT_EQ(Listing(full.Path()), std::set<std::string>{"setup.exe"});
    }

    Installer elsewhere = Checked(root / "Missing" / "setup.exe");
    // With no file in the missing folder, the status is the plain update-needed one.
    EXPECT_EQ(elsewhere.GetState(), ProductStatusCode::UpdateNeeded);
    EXPECT_FALSE(elsewhere.WriteConfirmFile(""));
    // The write fails rather than creating the missing parent folder.
    EXPECT_FALSE(fs::exists(root / "Missing"));

    // Each failure names its own cause: the rename over a folder, the full disk, and the missing
    // parent.
    const std::string output = LogOutput();
    EXPECT_NE(output.find("| error  | Failed to write confirm file " + confirmPath.string() +
                          "(Is a directory)\n"),
              std::string::npos);
    if (full.Works())
    {
        EXPECT_NE(output.find("| error  | Failed to write confirm file " + filling.string() +
                              ".confirm(write error)\n"),
                  std::string::npos);
    }
    EXPECT_NE(output.find("| error  | Failed to write confirm file " +
                          (root / "Missing" / "setup.exe.confirm").string() +
                          "(No such file or directory)\n"),
              std::string::npos);
}

TEST_F(InstallerTest, APipeAtTheConfirmPathIsNeitherReadNorWrittenThrough)
{
    WriteFile(installerPath, "abc");
    // A named pipe at the record path; opening it for reading would block until a writer appears.
    ASSERT_EQ(mkfifo(confirmPath.c_str(), 0600), 0);
    std::optional<Installer> installer;
    // Fails if constructing the Installer hangs on the pipe.
    EXPECT_TRUE(
        ReturnsWithoutBlockingOn(confirmPath, [&] { installer.emplace(Checked(installerPath)); }));
    // The pipe is treated as an unreadable record: it is removed, and the 3-byte file is reported
    // as a partial download.
    EXPECT_EQ(installer->GetState(), ProductStatusCode::DownloadPaused);
    EXPECT_EQ(installer->GetSize(), 3);
    // symlink_status checks the entry itself, so this also fails if any kind of entry is left at
    // the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(confirmPath)));

    ASSERT_EQ(mkfifo(confirmPath.c_str(), 0600), 0);
    bool written = false;
    EXPECT_TRUE(
        ReturnsWithoutBlockingOn(confirmPath, [&] { written = installer->WriteConfirmFile(""); }));
    // Writing replaces the pipe with a regular file instead of writing through it, and leaves no
    // temporary file.
    EXPECT_TRUE(written);
    EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm("3", "900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(Listing(downloads), (std::set<std::string>{"setup.exe", "setup.exe.confirm"}));

    EXPECT_NE(LogOutput().find("| error  | Error reading confirm file " + confirmPath.string() +
                               "(not a regular file)\n"),
              std::string::npos);
}

TEST_F(InstallerTest, AReadOnlyFolderKeepsItsFilesAndTheDownloadStaysResumable)
{
    const fs::path otherPath = downloads / "other.exe";
    WriteFile(installerPath, std::string(1000, 'x'));
    // 999 does not match the 1000 bytes, so this record is stale.
    WriteFile(confirmPath, PrettyConfirm("999", ""));
    WriteFile(otherPath, "abc");
    std::optional<std::string> output;
    {
        ReadOnlyFolder readOnly(downloads);
        // GTEST_SKIP ends the test here, so nothing below runs.
        if (!readOnly.Works())
            GTEST_SKIP() << "no way to make a folder read-only here";

        // The stale ".confirm" cannot go; the partial file is still there to resume.
        const Installer installer = Checked(installerPath);
        // The stale record cannot be deleted, yet the outcome is the same as for an unconfirmed
        // partial download.
        EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadPaused);
        EXPECT_EQ(installer.GetSize(), 1000);
        EXPECT_EQ(ReadFile(confirmPath), PrettyConfirm("999", ""));
        EXPECT_EQ(ReadFile(installerPath), std::string(1000, 'x'));

        Installer other = Checked(otherPath);
        EXPECT_FALSE(other.WriteConfirmFile(""));
        EXPECT_FALSE(fs::exists(downloads / "other.exe.confirm"));
        // A failed write leaves the status unchanged.
        EXPECT_EQ(other.GetState(), ProductStatusCode::DownloadPaused);
        // Read inside the block; the saved text is checked after it.
        output = LogOutput();
    }
    EXPECT_NE(output->find("| error  | Failed to remove " + confirmPath.string() + "("),
              std::string::npos);
    EXPECT_NE(output->find("| error  | Failed to write confirm file " +
                           (downloads / "other.exe.confirm").string() + "("),
              std::string::npos);
}

TEST_F(InstallerTest, FilesChangingDuringCheckStateGiveAStatusAndNeverAnError)
{
    std::atomic<bool> stop{false};
    // Repeatedly creates and deletes both files, so each check can see any mix, including a file
    // that vanishes between being examined and being read.
    std::thread churn(
        [&]
        {
            while (!stop)
            {
                WriteFile(installerPath, std::string(1000, 'x'));
                WriteFile(confirmPath, PrettyConfirm("1000", ReleaseDigest));
                boost::system::error_code ignored;
                fs::remove(installerPath, ignored);
                fs::remove(confirmPath, ignored);
            }
        });
    Installer installer = Checked(installerPath);
    std::set<ProductStatus> seen;
    for (int round = 0; round < 500; ++round)
    {
        // Reset first, so every round examines the files rather than keeping an earlier result.
        installer.SetState(ProductStatusCode::DownloadPaused);
        ASSERT_NO_THROW(installer.CheckState(NotInstalled, Latest));
        const ProductStatus state = installer.GetState();
        seen.insert(state);
        // The only allowed outcomes are no file, a partial file and a confirmed one, never Error.
        EXPECT_TRUE(state == ProductStatusCode::UpdateNeeded ||
                    state == ProductStatusCode::DownloadPaused ||
                    state == ProductStatusCode::InstallerAvailable)
            << state;
        // 0 when nothing is on disk or the file is confirmed, 1000 for a partial file.
        EXPECT_TRUE(installer.GetSize() == 0 || installer.GetSize() == 1000) << installer.GetSize();
    }
    stop = true;
    churn.join();
}

TEST_F(InstallerTest, CopiesCarryEveryFieldAndTheConfirmPathSitsBesideTheInstaller)
{
    // A default-constructed Installer reports Error, progress -1, size 0, and an empty URL and
    // path.
    const Installer blank;
    EXPECT_EQ(blank.GetState(), ProductStatusCode::Error);
    EXPECT_EQ(blank.GetProgress(), -1.0);
    EXPECT_EQ(blank.GetSize(), 0);
    EXPECT_TRUE(blank.GetUrl().empty());
    EXPECT_TRUE(blank.GetPath().empty());

    WriteFile(installerPath, std::string(1000, 'x'));
    Installer installer = Checked(installerPath);
    installer.SetSilent(true);
    EXPECT_EQ(installer.GetConfirmFilePath(), confirmPath);

    // Compares every observable field, including the silent flag set above.
    const auto same = [](const Installer& copy, const Installer& original)
    {
        EXPECT_EQ(copy.GetUrl(), original.GetUrl());
        EXPECT_EQ(copy.GetPath(), original.GetPath());
        EXPECT_EQ(copy.GetSize(), original.GetSize());
        EXPECT_EQ(copy.GetState(), original.GetState());
        EXPECT_EQ(copy.IsSilent(), original.IsSilent());
        EXPECT_EQ(copy.GetProgress(), original.GetProgress());
    };
    const Installer copied(installer);
    same(copied, installer);
    Installer assigned;
    assigned = installer;
    same(assigned, installer);
    // The copied size is the 1000-byte partial length.
    EXPECT_EQ(assigned.GetSize(), 1000);

    // Pointing the copy at a file that does not exist gives it UpdateNeeded, while the original
    // stays DownloadPaused, so the two share no state.
    assigned.SetUrlAndPath("http://example.test/other.exe", downloads / "other.exe");
    assigned.CheckState(NotInstalled, Latest);
    EXPECT_EQ(assigned.GetUrl(), "http://example.test/other.exe");
    EXPECT_EQ(assigned.GetState(), ProductStatusCode::UpdateNeeded);
    EXPECT_EQ(installer.GetState(), ProductStatusCode::DownloadPaused);

    // A copy of an installer whose release is for another Windows leaves the partial file alone
    // on its next check, as the original does.
    const Installer unsupported = Checked(installerPath, NotInstalled, Latest, false);
    Installer copiedUnsupported(unsupported);
    Installer assignedUnsupported;
    assignedUnsupported = unsupported;
    for (Installer* copy : {&copiedUnsupported, &assignedUnsupported})
    {
        copy->CheckState(NotInstalled, Latest);
        EXPECT_EQ(copy->GetState(), ProductStatusCode::OsNotSupported);
        // Size 0 even though the 1000-byte partial file is still there.
        EXPECT_EQ(copy->GetSize(), 0);
    }
}

TEST_F(InstallerTest, RunStartsTheFileItOpenedAndCheckedWhateverIsPutAtThePathMeanwhile)
{
    const std::string digest = ComputeFileMd5(Velmora::Testing::TestInstallerProgram());
    // The Downloads folder is swapped whole, so that the opened file keeps its identity.
    const fs::path checkedFolder = root / "Checked";
    const fs::path otherFolder = root / "Other";
    // Logged when Run hashes the file it opened.
    const std::string hashedLine = "Checksum of installer " + installerPath.string() + ": '";
    // Logged when the opened file is the one recorded by SetVerifiedFile, in place of hashing it.
    const std::string provenLine =
        "Installer " + installerPath.string() + " is the file verified after its download";
    for (const bool verified : {false, true})
    {
        SCOPED_TRACE(verified ? "verified after its download" : "hashed");
        fs::remove_all(checkedFolder);
        fs::remove_all(otherFolder);
        CopyTestInstaller(installerPath);
        // Another program that would fail, with a digest of its own.
        fs::create_directories(otherFolder);
        // A program at the same name that exits with 3; the appended byte gives it a different
        // digest as well.
        CopyTestInstaller(otherFolder / "setup.exe", "exit 3");
        std::ofstream(otherFolder / "setup.exe", std::ios::app | std::ios::binary).put('x');

        Installer installer("http://example.test/setup.exe", installerPath, 0, "1.0", "1.0");
        installer.SetSilent(true);
        installer.SetExpectedDigest(digest);
        if (verified)
        {
            // ComputeFileMd5 also returns the file's identity, and SetVerifiedFile ties that
            // identity to the digest so Run can recognise the same file without hashing it again.
            std::optional<Velmora::Platform::FileIdentity> proof;
            ASSERT_EQ(ComputeFileMd5(installerPath, proof), digest);
            ASSERT_TRUE(proof.has_value());
            installer.SetVerifiedFile(proof, digest);
        }
        installer.SetState(ProductStatusCode::InstallInProgress);
        // Runs once Run has opened the installer: the whole folder moves away and the other
        // program takes its path.
        installer.SetOpenedHookForTesting(
            [&]
            {
                fs::rename(downloads, checkedFolder);
                fs::rename(otherFolder, downloads);
            });
        // Restarts the capture with a setting that brings in Run's log lines.
        log.emplace("install=0");
        installer.Run();
        const std::string output = LogOutput();

        EXPECT_EQ(installer.GetState(), ProductStatusCode::InstallComplete);
        // Its own path as it was given, where the file no longer lies.
        EXPECT_EQ(RecordedArguments(checkedFolder / "setup.exe"),
                  (std::vector<std::string>{installerPath.string(), "/SILENT"}));
        // The program now at the path never ran.
        EXPECT_TRUE(RecordedArguments(installerPath).empty());
        // Exactly one hash line with the expected digest when unverified, and none when the
        // identity was proven.
        EXPECT_EQ(CountOf(output, hashedLine + digest + "'"), verified ? 0u : 1u) << output;
        EXPECT_EQ(CountOf(output, provenLine), verified ? 1u : 0u) << output;
    }
}
