/*
 * Tests ReadRegistryStringValue, which the fixture points at a registry export file through the
 * UPDATER_REGISTRY_FILE variable. Each case writes a whole export, reads one value, and compares
 * the result with an optional: nullopt means the read returned false, and a failed read must also
 * leave the output string as it was. The cases cover the file's encodings, which value types count
 * as strings, how keys and names are matched, which files are refused outright, and that a pipe at
 * the file's path is not waited on.
 */
#include "Platform/Platform.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace fs = boost::filesystem;
using Velmora::Platform::ReadRegistryStringValue;
using Velmora::Platform::RegistryRoot;
using Velmora::Testing::ReturnsWithoutBlockingOn;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TemporaryFolder;
using Velmora::Testing::WriteFile;

namespace
{

// The first line expected of a Unicode export, with its blank line after it; the UTF-8 and UTF-16
// cases start their files with it.
const std::string Header = "Windows Registry Editor Version 5.00\r\n\r\n";

// The same text as UTF-16LE with its byte-order mark.
std::string Utf16File(const std::string& ascii)
{
    // Each character becomes its byte followed by a zero byte, so "A" turns into 41 00; that holds
    // only for 7-bit characters, which are all the tests pass in.
    std::string bytes = "\xFF\xFE";
    for (char character : ascii)
    {
        bytes += character;
        bytes += '\0';
    }
    return bytes;
}

class RegistryTest : public ::testing::Test
{
protected:
    // Runs before each test body, so every read goes to the file below.
    void SetUp() override { environment.Set("UPDATER_REGISTRY_FILE", file.string()); }

    // Rewrites the file on each call, so one test can try many contents in turn. The output starts
    // as a marker so that a false return can also be checked to leave the caller's string
    // unchanged.
    std::optional<std::u16string> Read(const std::string& content, RegistryRoot root,
                                       const std::string& subKey, const std::string& valueName)
    {
        WriteFile(file, content);
        std::u16string value = u"untouched";
        if (!ReadRegistryStringValue(root, subKey, valueName, value))
        {
            EXPECT_EQ(value, u"untouched");
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::u16string> ReadPlayer(const std::string& content,
                                             const std::string& valueName = "InstallDir")
    {
        return Read(content, RegistryRoot::LocalMachine, "SOFTWARE\\Velmora\\Player", valueName);
    }

    // Declared before file, so the folder exists when file's initializer calls Path().
    TemporaryFolder temporary;
    const fs::path file = temporary.Path() / "registry.reg";
    // Declared last, so it is destroyed first and puts UPDATER_REGISTRY_FILE back before the
    // folder holding the file is removed.
    ScopedEnvironment environment;
};

} // namespace

// The same value must come out of a plain UTF-8 export, one with a UTF-8 mark, a UTF-16LE one, and
// a REGEDIT4 export with bare line feeds; each doubled backslash in the file reads back as one.
TEST_F(RegistryTest, ReadsStringValuesInEveryEncodingOfTheExport)
{
    const std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n"
                             "\"InstallDir\"=\"C:\\\\Program Files\\\\Velmora\"\r\n";
    struct Case
    {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"UTF-8", Header + body},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + Header + body},
        {"UTF-16LE", Utf16File(Header + body)},
        {"REGEDIT4, line feeds only",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\n"
         "\"InstallDir\"=\"C:\\\\Program Files\\\\Velmora\"\n"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ReadPlayer(test.content), u"C:\\Program Files\\Velmora") << test.name;
}

// A REGEDIT4 file that is not valid UTF-8 is decoded byte by byte through the ANSI code page, for
// value names as well as data, since the Größe case must find its name. Upper holds every byte
// from 0x80 to 0xA0, plus 0xFF.
TEST_F(RegistryTest, ARegedit4ExportThatIsNotUtf8IsInTheAnsiCodePage)
{
    std::string upperHalf;
    for (int byte = 0x80; byte < 0xA0; ++byte)
        upperHalf += static_cast<char>(byte);
    const std::string content = "REGEDIT4\r\n\r\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n"
                                "\"InstallDir\"=\"C:\\\\Program Files\\\\Velmora\"\r\n"
                                "\"Greeting\"=\"Gr\xFC\xDF"
                                "e\"\r\n"
                                "\"Gr\xF6\xDF"
                                "e\"=\"10\"\r\n"
                                "\"Upper\"=\"" +
                                upperHalf + "\xA0\xFF\"\r\n";
    struct Case
    {
        const char* name;
        std::u16string value;
    };
    // The bytes 81, 8D, 8F, 90 and 9D have no character of their own; Windows gives them the
    // code points of the same numbers.
    const Case cases[] = {
        {"InstallDir", u"C:\\Program Files\\Velmora"},
        {"Greeting", u"Grüße"},
        {"Größe", u"10"},
        {"Upper", u"€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008DŽ\u008F\u0090‘’“”•–—˜™š›œ\u009DžŸ\u00A0ÿ"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ReadPlayer(content, test.name), test.value) << test.name;
}

// Only quoted strings and hex(1) data read as strings; hex(2), dword and hex values fail, as do
// malformed lines and values of other keys. Names match without regard to case (EMPTY finds Empty)
// and the empty name reads @. hex(1) bytes are UTF-16LE spread over a line continuation, and the
// terminating zero stays, so AsHex is four characters long. A later line for a name overrides an
// earlier one, =- removes it, and an odd byte count or an unpaired surrogate fails.
TEST_F(RegistryTest, ValuesAndTheirTypes)
{
    const std::string content = Header + "; a comment\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n"
                                         "@=\"default \\\"quoted\\\" text\"\r\n"
                                         "\"Escaped \\\"Name\\\"\"=\"yes\"\r\n"
                                         "\"Empty\"=\"\"\r\n"
                                         "\"Expandable\"=hex(2):25,00,50,00,46,00,25,00,00,00\r\n"
                                         "\"Number\"=dword:00000001\r\n"
                                         "\"Binary\"=hex:01,02\r\n"
                                         "\"AsHex\"=hex(1):41,00,42,00,\\\r\n"
                                         "  43,00,00,00\r\n"
                                         "\"Twice\"=\"first\"\r\n"
                                         "\"Twice\"=\"second\"\r\n"
                                         "\"Deleted\"=\"here\"\r\n"
                                         "\"Deleted\"=-\r\n"
                                         "\"Odd\"=hex(1):41\r\n"
                                         "\"Unpaired\"=hex(1):00,d8\r\n"
                                         "\"Broken\"=\"no end\r\n"
                                         "\"Trailing\"=\"text\" junk\r\n"
                                         "\r\n"
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Other]\r\n"
                                         "\"Elsewhere\"=\"x\"\r\n";
    struct Case
    {
        const char* name;
        std::optional<std::u16string> value;
    };
    const Case cases[] = {
        {"", u"default \"quoted\" text"},
        {"escaped \"name\"", u"yes"},
        {"EMPTY", u""},
        {"Expandable", std::nullopt},
        {"Number", std::nullopt},
        {"Binary", std::nullopt},
        {"AsHex", std::u16string(u"ABC\0", 4)},
        {"Twice", u"second"},
        {"Deleted", std::nullopt},
        {"Odd", std::nullopt},
        {"Unpaired", std::nullopt},
        {"Broken", std::nullopt},
        {"Trailing", std::nullopt},
        {"Elsewhere", std::nullopt},
        {"Missing", std::nullopt},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ReadPlayer(content, test.name), test.value) << test.name;
}

// Key paths compare without regard to case but otherwise exactly: a trailing backslash does not
// match, and a slash is part of a level's name, so Velmora/Player is one level. A section starting
// with a minus deletes its key, so the value listed under it is never found.
TEST_F(RegistryTest, KeysCompareWithoutCaseAndOnlyBackslashSeparatesLevels)
{
    const std::string content = Header + "[HKEY_CURRENT_USER\\Software\\Velmora]\r\n"
                                         "\"Dir\"=\"user\"\r\n"
                                         "[HKEY_CLASSES_ROOT\\Velmora/Player]\r\n"
                                         "\"Dir\"=\"classes\"\r\n"
                                         "[-HKEY_LOCAL_MACHINE\\Software\\Velmora]\r\n"
                                         "\"Dir\"=\"deleted key\"\r\n";
    struct Case
    {
        RegistryRoot root;
        const char* subKey;
        std::optional<std::u16string> value;
    };
    const Case cases[] = {
        {RegistryRoot::CurrentUser, "SOFTWARE\\VELMORA", u"user"},
        {RegistryRoot::LocalMachine, "Software\\Velmora", std::nullopt},
        {RegistryRoot::CurrentUser, "Software/Velmora", std::nullopt},
        {RegistryRoot::CurrentUser, "Software\\Velmora\\", std::nullopt},
        {RegistryRoot::ClassesRoot, "Velmora/Player", u"classes"},
        {RegistryRoot::ClassesRoot, "Velmora\\Player", std::nullopt},
    };
    for (const Case& test : cases)
        EXPECT_EQ(Read(content, test.root, test.subKey, "dir"), test.value) << test.subKey;
}

// Whole files are refused, not single lines: though the wanted value comes first, a wrong or
// missing first line, invalid UTF-8 anywhere, an odd UTF-16 length, an unpaired surrogate or a
// size past 16 MiB makes every read fail.
TEST_F(RegistryTest, AFileThatIsNoExportHoldsNothing)
{
    const std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Player]\r\n"
                             "\"InstallDir\"=\"dir\"\r\n";
    // The body alone reads back, so each failure below comes from that case's change.
    EXPECT_EQ(ReadPlayer(Header + body), u"dir");
    struct Case
    {
        const char* name;
        std::string content;
    };
    // With a UTF-8 mark, a REGEDIT4 file gets no ANSI fallback, so its invalid byte fails as well.
    const Case cases[] = {
        {"no first line", body},
        {"another first line", "Windows Registry Editor Version 6.00\r\n" + body},
        {"invalid UTF-8", Header + body + "\"Bad\"=\"\xC3\x28\"\r\n"},
        {"REGEDIT4 marked as UTF-8, invalid UTF-8",
         "\xEF\xBB\xBFREGEDIT4\r\n" + body + "\"Bad\"=\"\xC3\x28\"\r\n"},
        {"odd UTF-16 length", Utf16File(Header + body) + "x"},
        {"unpaired surrogate", Utf16File(Header + body) + std::string("\x00\xDC", 2)},
        {"larger than 16 MiB", Header + body + std::string(16 * 1024 * 1024, ';')},
    };
    for (const Case& test : cases)
        EXPECT_EQ(ReadPlayer(test.content), std::nullopt) << test.name;

    // Neither a missing file nor an unset variable gives a value.
    environment.Set("UPDATER_REGISTRY_FILE", (temporary.Path() / "missing.reg").string());
    std::u16string value;
    EXPECT_FALSE(ReadRegistryStringValue(RegistryRoot::LocalMachine, "SOFTWARE\\Velmora\\Player",
                                         "InstallDir", value));
    environment.Clear("UPDATER_REGISTRY_FILE");
    EXPECT_FALSE(ReadRegistryStringValue(RegistryRoot::LocalMachine, "SOFTWARE\\Velmora\\Player",
                                         "InstallDir", value));
}

// With a named pipe at the export's path, the read must return false rather than wait for a
// writer. found starts true, so only a false return passes the last check.
TEST_F(RegistryTest, APipeNamedAsTheExportHoldsNothingAndIsNotWaitedFor)
{
    // Without the pipe, the rest would only test a missing file.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    bool found = true;
    EXPECT_TRUE(ReturnsWithoutBlockingOn(file,
                                         [&found]
                                         {
                                             std::u16string value;
                                             found = ReadRegistryStringValue(
                                                 RegistryRoot::LocalMachine,
                                                 "SOFTWARE\\Velmora\\Player", "InstallDir", value);
                                         }));
    EXPECT_FALSE(found);
}
