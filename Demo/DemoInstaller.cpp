// The demo's installer: installs the demo product at the release version, which it carries
// inside itself, into the program files folder of the platform layer (UPDATER_PROGRAM_FILES_DIR
// in the demo). The updater runs it as "demo-installer /SILENT"; without "/SILENT" it is an
// interactive run that has nothing to ask. DEMO_INSTALLER_DURATION_MS makes the install last
// at least that long, so that the window can be watched while it runs.
//
// Built a second time as the failing installer (DEMO_INSTALLER_FAILS): it stages the product,
// gives up, removes what it staged and ends with exit code 3, leaving the installed product as
// it was.

#include "Demo/DemoProduct.h"
#include "Platform/Platform.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

// The product's program file, put into this program's read-only data by the assembler.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".global demoPayloadBegin\n"
    "demoPayloadBegin:\n"
    ".incbin \"" DEMO_PAYLOAD_FILE "\"\n"
    ".global demoPayloadEnd\n"
    "demoPayloadEnd:\n"
    ".popsection\n");
extern "C" const char demoPayloadBegin[];
extern "C" const char demoPayloadEnd[];

namespace
{
namespace fs = std::filesystem;
using namespace Velmora;

constexpr int ExitFailed = 3; // what the failing installer ends with
constexpr int ExitError = 4;  // the install could not be done

void Say(const std::string& text)
{
    std::cout << "demo-installer: " << text << std::endl;
}

std::chrono::milliseconds Duration()
{
    const char* text = std::getenv("DEMO_INSTALLER_DURATION_MS");
    if (text == nullptr || *text == '\0')
        return {};
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0)
    {
        Say("DEMO_INSTALLER_DURATION_MS=\"" + std::string(text) + "\" is no number; ignored");
        return {};
    }
    return std::chrono::milliseconds(value);
}

void WritePayload(const fs::path& file)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(demoPayloadBegin, demoPayloadEnd - demoPayloadBegin);
    out.close();
    if (!out)
        throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

} // namespace

int main(int argc, char** argv)
{
    bool silent = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) != "/SILENT")
        {
            std::cerr << "usage: " << argv[0] << " [/SILENT]" << std::endl;
            return 2;
        }
        silent = true;
    }

    std::string programFiles;
    int errorCode = 0;
    if (Platform::KnownFolderPath(Platform::KnownFolder::ProgramFiles, programFiles, errorCode) !=
        Platform::FolderLookup::Found)
    {
        Say("cannot find the program files folder");
        return ExitError;
    }
    const fs::path folder = fs::path(programFiles) / Demo::InstallFolderName;
    const fs::path target = folder / Demo::ProgramFileName;
    // Staged beside the target and renamed over it, so the product is never half written.
    const fs::path staged = target.string() + ".partial";
    Say(std::string("installing ") + Demo::ProductName + " " DEMO_RELEASE_VERSION " into " +
        folder.string() + (silent ? " (silent)" : " (interactive: nothing to ask)"));

    try
    {
        fs::create_directories(folder);
        WritePayload(staged);
        std::this_thread::sleep_for(Duration());
        if (DEMO_INSTALLER_FAILS)
        {
            fs::remove(staged);
            Say("cannot install: this installer is built to fail; nothing was changed");
            return ExitFailed;
        }
        fs::rename(staged, target);
    }
    catch (const fs::filesystem_error& error)
    {
        std::error_code ignored;
        fs::remove(staged, ignored);
        Say(std::string("install failed: ") + error.what());
        return ExitError;
    }
    Say(std::string("installed ") + Demo::ProductName + " " DEMO_RELEASE_VERSION);
    return 0;
}
