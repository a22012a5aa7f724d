// The demo's programs, each on its own: the server's answer as the update manager reads it,
// its installer transfer, the installers' work on a temporary program files folder, and the
// product's report of its arguments.

#include "TestSupport/TemporaryFolder.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Download/HttpDownloadClient.h"
#include "UpdateManager/UpdateManager.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Velmora;
using Testing::ReadFile;
using Testing::TemporaryFolder;
namespace fs = boost::filesystem;

// The result of one finished program run. exitCode keeps -1 only if the run never set it.
struct ProgramRun
{
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Standard output and error share one pipe, so their lines interleave in the order written. All
// output is read before the wait, so a program that fills the pipe cannot stall before it exits.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const Poco::Process::Env& environment = {})
{
    Poco::Pipe output;
    Poco::ProcessHandle process =
        Poco::Process::launch(program, arguments, "", nullptr, &output, &output, environment);
    ProgramRun run;
    Poco::PipeInputStream stream(output);
    Poco::StreamCopier::copyToString(stream, run.output);
    run.exitCode = process.wait();
    return run;
}

// A demo resources server process serving installer, stopped with SIGINT on destruction.
class DemoServer
{
public:
    // extra is appended after the port file options. The loop waits up to 30 s for the port file,
    // and stops early if the server process has ended.
    explicit DemoServer(const std::string& installer, std::vector<std::string> extra = {})
    {
        // The port file lives in this object's own temporary folder, so two servers never share
        // one.
        const fs::path portFile = folder.Path() / "port";
        std::vector<std::string> arguments{"--installer", installer, "--port-file",
                                           portFile.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(DEMO_SERVER, arguments, "", nullptr, &output, &output));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(portFile) && Poco::Process::isRunning(*process) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        port = ReadFile(portFile);
        // The server ends the port with a newline. It is dropped so that HostAndPort ends in the
        // digits.
        if (!port.empty() && port.back() == '\n')
            port.pop_back();
    }

    ~DemoServer() { Stop(); }

    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // What a client puts before a path: host and port, no scheme.
    std::string HostAndPort() const { return "127.0.0.1:" + port; }

    // Stops the server and returns everything it printed.
    std::string Stop()
    {
        // A second call, including the one from the destructor, returns the same text without
        // signalling again.
        if (!stopped)
        {
            // The stop request ends the server's sigtimedwait loop. It then prints "stopped" and
            // exits, and the copy below reads its output up to that point.
            Poco::Process::requestTermination(process->id());
            Poco::PipeInputStream stream(output);
            Poco::StreamCopier::copyToString(stream, printed);
            process->wait();
            stopped = true;
        }
        return printed;
    }

private:
    // Declared first, so it is destroyed last, after the destructor body has stopped the server.
    TemporaryFolder folder;
    Poco::Pipe output;
    std::unique_ptr<Poco::ProcessHandle> process;
    std::string port;
    std::string printed;
    bool stopped = false;
};

// A nonzero offset makes the client ask for the rest of the file from that byte (the server logs
// "Range: bytes=1000-"). The EXPECT records a failure but still returns whatever arrived.
std::string Download(const std::string& url, std::int64_t offset)
{
    UpdateManager::HttpDownloadClient client;
    client.SetResumeOffset(offset);
    client.SendRequest(url);
    std::ostringstream body;
    while (client.IsOk() && client.HasMore())
        client.ReadChunk(body);
    EXPECT_EQ(client.GetStatus(), UpdateManager::HttpDownloadStatus::Complete) << url;
    return body.str();
}

} // namespace

// The update manager's own query accepts the demo's answer, with the installer's real size and
// digest; another SKU gets no release.
TEST(DemoResourcesServer, AnswersTheUpdateManagersQueryWithTheInstallersSizeAndDigest)
{
    DemoServer server(DEMO_INSTALLER);
    ASSERT_NE(server.HostAndPort(), "127.0.0.1:");
    UpdateManager::UpdateManager manager("", server.HostAndPort());
    // "other" has no answer on the server, so its latestVersion is expected to stay empty.
    const auto products =
        manager.ProcessProductInfo({{"demo-product", "not_installed"}, {"other", "1.0"}});

    const UpdateManager::ProductData& demo = products.at("demo-product");
    EXPECT_EQ(demo.name, "Demo Product");
    EXPECT_EQ(demo.latestVersion, "2.0");
    EXPECT_EQ(demo.size, UpdateManager::GetFileSize(DEMO_INSTALLER));
    EXPECT_EQ(demo.checksum, UpdateManager::ComputeFileMd5(DEMO_INSTALLER));
    EXPECT_EQ(demo.url, "http://" + server.HostAndPort() + "/downloads/demo-product-2.0-setup");
    EXPECT_TRUE(demo.IsOsSupported());
    EXPECT_EQ(products.at("other").latestVersion, "");

    // Stop's text includes the request lines the server printed, so the query path can be checked.
    const std::string printed = server.Stop();
    EXPECT_NE(printed.find("GET /api/resources/soft/demo-product/windows/latest"),
              std::string::npos)
        << printed;
}

TEST(DemoResourcesServer, ServesTheInstallerWholeAndFromAnOffset)
{
    // Throttled as in "scripts/demo --slow", only faster.
    DemoServer server(DEMO_INSTALLER, {"--bytes-per-second", "20000000"});
    const std::string url = "http://" + server.HostAndPort() + "/downloads/demo-product-2.0-setup";
    const std::string installer = ReadFile(DEMO_INSTALLER);

    // EXPECT_TRUE over the comparison reports only true or false, not the whole installer's bytes,
    // on a mismatch.
    EXPECT_TRUE(Download(url, 0) == installer);
    EXPECT_TRUE(Download(url, 1000) == installer.substr(1000));
    // Only the resumed download sends a Range header. The server's log shows it with the offset
    // 1000.
    EXPECT_NE(server.Stop().find("(Range: bytes=1000-)"), std::string::npos);
}

TEST(DemoResourcesServer, RefusesBadOptions)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    // The expected codes follow main: 2 for option errors, 1 for an installer that cannot be read.
    const Case cases[] = {
        {{}, 2, "--installer is required"},
        {{"--installer"}, 2, "--installer needs a value"},
        {{"--installer", DEMO_INSTALLER, "--colour", "red"}, 2, "unknown option --colour"},
        {{"--installer", DEMO_INSTALLER, "--bytes-per-second", "fast"}, 2, "whole number"},
        {{"--installer", DEMO_INSTALLER, "--bytes-per-second", "-5"}, 2, "whole number"},
        {{"--installer", "/nonexistent/setup"}, 1, "cannot read the installer"},
    };
    for (const Case& test : cases)
    {
        const ProgramRun run = RunProgram(DEMO_SERVER, test.arguments);
        // Attaches the program's output to any failure in this iteration.
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.exitCode, test.exitCode);
        EXPECT_NE(run.output.find(test.message), std::string::npos);
    }
}

// Each installer over an installed 1.0 and into an empty program files folder.
TEST(DemoInstaller, InstallsTheReleaseOrFailsLeavingTheProductAsItWas)
{
    struct Case
    {
        const char* installer;
        bool installedBefore;
        std::vector<std::string> arguments;
        int exitCode;
        const char* versionAfter; // empty: no product afterwards
    };
    // The failing installer is expected to exit 3 and /VERYSILENT to give 2. In both cases the
    // product stays as it was: 1.0, or absent.
    const Case cases[] = {
        {DEMO_INSTALLER, true, {"/SILENT"}, 0, "2.0"},
        {DEMO_INSTALLER, false, {"/SILENT"}, 0, "2.0"},
        {DEMO_INSTALLER, true, {}, 0, "2.0"},
        {DEMO_FAILING_INSTALLER, true, {"/SILENT"}, 3, "1.0"},
        {DEMO_FAILING_INSTALLER, false, {"/SILENT"}, 3, ""},
        {DEMO_INSTALLER, true, {"/VERYSILENT"}, 2, "1.0"},
    };
    for (const Case& test : cases)
    {
        // A fresh program files folder for each case, handed to the installer through
        // UPDATER_PROGRAM_FILES_DIR.
        TemporaryFolder programFiles;
        // These names match InstallFolderName and ProgramFileName in DemoProduct.h.
        const fs::path folder = programFiles.Path() / "Demo Product";
        const fs::path product = folder / "demo-product";
        if (test.installedBefore)
        {
            fs::create_directories(folder);
            // DEMO_PRODUCT_INSTALLED is the 1.0 build, as
            // DemoProduct.PrintsItsVersionAndEachArgumentIntact shows.
            Testing::CopyFile(DEMO_PRODUCT_INSTALLED, product);
        }
        const ProgramRun run =
            RunProgram(test.installer, test.arguments,
                       {{"UPDATER_PROGRAM_FILES_DIR", programFiles.Path().string()}});
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.exitCode, test.exitCode);
        // No ".partial" file may be left beside the product, whether the install succeeded or
        // failed.
        EXPECT_FALSE(fs::exists(product.string() + ".partial"));
        // The version is learnt by running the product. With no arguments its whole output is the
        // one first line.
        if (*test.versionAfter == '\0')
            EXPECT_FALSE(fs::exists(product));
        else
            EXPECT_EQ(RunProgram(product.string(), {}).output,
                      std::string("demo-product: Demo Product ") + test.versionAfter +
                          " started with 0 arguments\n");
    }
}

TEST(DemoProduct, PrintsItsVersionAndEachArgumentIntact)
{
    // Spaces, embedded quotes, an empty argument, a trailing backslash and non-ASCII bytes must
    // each come back unchanged between the brackets.
    const ProgramRun run =
        RunProgram(DEMO_PRODUCT_INSTALLED,
                   {"--open", "notes for today.txt", "say \"hi\"", "", "C:\\dir\\", "caf\xC3\xA9"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "demo-product: Demo Product 1.0 started with 6 arguments\n"
                          "demo-product: argument 1: [--open]\n"
                          "demo-product: argument 2: [notes for today.txt]\n"
                          "demo-product: argument 3: [say \"hi\"]\n"
                          "demo-product: argument 4: []\n"
                          "demo-product: argument 5: [C:\\dir\\]\n"
                          "demo-product: argument 6: [caf\xC3\xA9]\n");
}
