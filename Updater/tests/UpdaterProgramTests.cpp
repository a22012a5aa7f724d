// The real updater program, run as a user runs it, against a resources server on 127.0.0.1,
// with real small programs as installer and relaunched product.

#include "Updater/CommandLine.h"
#include "Updater/tests/DisplayClient.h"
#include "Updater/tests/DisplayProxy.h"
#include "Updater/tests/InstallerRelease.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <algorithm>
#include <csignal>
#include <functional>
#include <juce_core/juce_core.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Velmora::Updater
{
namespace
{

namespace fs = boost::filesystem;
using UpdateManager::Testing::ManagerTest;

// The framework's debug build writes lines of its own on standard error (its version, each X
// error it meets on a display without a window manager, whatever else it reports), and no text
// tells them from the program's; its release build writes none there.
#if JUCE_DEBUG
constexpr bool frameworkWritesOnStandardError = true;
#else
constexpr bool frameworkWritesOnStandardError = false;
#endif

// How many lines of text start with start.
std::size_t LinesStartingWith(const std::string& text, const std::string& start)
{
    std::size_t count = 0;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

struct ProgramEnd
{
    int exitCode = -1;
    std::string output; // standard output
    std::string errors; // standard error
};

// The updater running in the background, its standard output gathered as it comes.
class RunningProgram
{
public:
    // ownGroup: in a process group of its own, as a job that a shell starts from a terminal.
    RunningProgram(const std::vector<std::string>& arguments, const Poco::Process::Env& extra,
                   bool ownGroup = false)
        : process(ownGroup ? Launch("setsid", WithArgument(UPDATER_BINARY, arguments), extra)
                           : Launch(UPDATER_BINARY, arguments, extra)),
          reader([this] { Read(); })
    {
    }

    ~RunningProgram()
    {
        if (!reader.joinable())
            return;
        Poco::Process::kill(process); // a test that stopped early
        process.wait();
        reader.join();
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    std::string Output() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

    // Waits up to 30 seconds for the condition; false when it did not come.
    static bool WaitUntil(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    long Id() const { return static_cast<long>(process.id()); }

    // What Ctrl+C in its terminal does: SIGINT.
    void Interrupt() const { Poco::Process::requestTermination(process.id()); }

    // What Ctrl+C in its terminal does when it runs in a group of its own: SIGINT to the group.
    bool InterruptGroup() const { return kill(-static_cast<pid_t>(process.id()), SIGINT) == 0; }

    int Wait()
    {
        const int exitCode = process.wait();
        reader.join();
        return exitCode;
    }

private:
    Poco::ProcessHandle Launch(const std::string& command,
                               const std::vector<std::string>& arguments,
                               const Poco::Process::Env& extra)
    {
        return Poco::Process::launch(command, arguments, std::string(), nullptr, &output, nullptr,
                                     extra);
    }

    static std::vector<std::string> WithArgument(const std::string& first,
                                                 std::vector<std::string> rest)
    {
        rest.insert(rest.begin(), first);
        return rest;
    }

    void Read()
    {
        Poco::PipeInputStream stream(output);
        for (std::string line; std::getline(stream, line);)
        {
            const std::lock_guard<std::mutex> lock(mutex);
            text += line + "\n";
        }
    }

    Poco::Pipe output;
    Poco::ProcessHandle process;
    mutable std::mutex mutex;
    std::string text;
    std::thread reader;
};

// Environment settings for a run: a value, or nullopt to unset the variable.
using Settings = std::map<std::string, std::optional<std::string>>;

void Apply(Velmora::Testing::ScopedEnvironment& environment, const Settings& settings)
{
    for (const auto& [name, value] : settings)
    {
        if (value)
            environment.Set(name, *value);
        else
            environment.Clear(name);
    }
}

// The file in the Downloads folder that holds its lock.
const char* const LockFileName = ".updater.lock";

// A run that ended at its start: code 1, the one line on standard error, nothing on standard
// output (not even the log engine, which the window's update manager starts).
void ExpectEndedAtTheStart(const ProgramEnd& end, const std::string& line)
{
    EXPECT_EQ(end.exitCode, 1);
    if (frameworkWritesOnStandardError)
    {
        EXPECT_EQ(LinesStartingWith(end.errors, line), 1u) << end.errors;
    }
    else
    {
        EXPECT_EQ(end.errors, line + "\n");
    }
    EXPECT_EQ(end.output, "");
}

class UpdaterProgramTest : public ManagerTest
{
protected:
    UpdaterProgramTest()
    {
        log.reset(); // test failures go to standard output
        environment.Set("UPDATER_RESOURCES_SERVER", "127.0.0.1:" + std::to_string(server.Port()));
        environment.Clear("UPDATER_LOG");
        // Where the window framework keeps its runtime files: this test's own.
        environment.Set("XDG_RUNTIME_DIR", runtimeFolder.Path().string());
    }

    // Runs the updater to its end with the test's environment, plus extra variables.
    static ProgramEnd Run(const std::vector<std::string>& arguments,
                          const Poco::Process::Env& extra = {})
    {
        return RunCommand(UPDATER_BINARY, arguments, extra);
    }

    // The same for command, which may start the updater in its own way.
    static ProgramEnd RunCommand(const std::string& command,
                                 const std::vector<std::string>& arguments,
                                 const Poco::Process::Env& extra)
    {
        Poco::Pipe output;
        Poco::Pipe errors;
        Poco::ProcessHandle process = Poco::Process::launch(command, arguments, std::string(),
                                                            nullptr, &output, &errors, extra);
        ProgramEnd end;
        // Standard error holds a line or two (a few KiB with the framework's debug build): it
        // cannot fill its pipe meanwhile.
        Poco::PipeInputStream outputStream(output);
        Poco::StreamCopier::copyToString(outputStream, end.output);
        Poco::PipeInputStream errorStream(errors);
        Poco::StreamCopier::copyToString(errorStream, end.errors);
        end.exitCode = process.wait();
        return end;
    }

    Release InstallerRelease(const std::string& sku, const std::string& control = {})
    {
        return Testing::InstallerRelease(*this, sku, control);
    }

    // The relaunched product: a copy of the test program in its own folder.
    fs::path Product()
    {
        const fs::path product = productFolder.Path() / "product";
        if (!fs::exists(product))
            Velmora::Testing::CopyTestInstaller(product);
        return product;
    }

    static bool WaitUntilFinished(const fs::path& program)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Velmora::Testing::TestInstallerFinished(program))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::size_t RequestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.uri == path ? 1 : 0;
        return count;
    }

    // The names of what lies in the folder.
    static std::set<std::string> NamesIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // A second updater of sku, started now with settings, ends at its start with line, having
    // asked nothing and changed nothing in Downloads.
    void ExpectTurnedAway(const std::string& sku, const Settings& settings, const std::string& line)
    {
        const std::size_t asked = server.RequestCount();
        const std::set<std::string> files = NamesIn(Downloads());
        Velmora::Testing::ScopedEnvironment scoped;
        Apply(scoped, settings);
        ExpectEndedAtTheStart(Run({"--product-sku", sku, "--", Product().string()}), line);
        EXPECT_EQ(server.RequestCount(), asked);
        EXPECT_EQ(NamesIn(Downloads()), files);
    }

    Velmora::Testing::TemporaryFolder productFolder;
    Velmora::Testing::TemporaryFolder runtimeFolder;
};

TEST_F(UpdaterProgramTest, UsageErrorsPrintTheUsageAndEndWithOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--product-sku"},
        {"--product-sku", ""},
        {"--product-sku", "A", "--product-sku"},
        {"--", "--product-sku", "A"},
        {"--Product-Sku", "A"},
    };
    for (const auto& arguments : cases)
    {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const ProgramEnd end = Run(arguments);
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(end.output, UsageText);
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(UpdaterProgramTest, WithoutADisplayNothingIsAskedOrTouched)
{
    Publish(InstallerRelease("A"));
    Velmora::Testing::WriteFile(InstallerFile("A"), "earlier installer");
    const ProgramEnd end = Run({"--product-sku", "A", "--", Product().string()}, {{"DISPLAY", ""}});
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_EQ(LinesStartingWith(end.errors, "No display"), 1u) << end.errors;
    EXPECT_EQ(end.output, "");
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(Velmora::Testing::ReadFile(InstallerFile("A")), "earlier installer");
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

TEST_F(UpdaterProgramTest, MalformedServerSettingIsRefused)
{
    const ProgramEnd end =
        Run({"--product-sku", "A"}, {{"UPDATER_RESOURCES_SERVER", "http://127.0.0.1:1/"}});
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_EQ(LinesStartingWith(end.errors, "UPDATER_RESOURCES_SERVER \"http://127.0.0.1:1/\""), 1u)
        << end.errors;
    EXPECT_EQ(end.output, "");
}

TEST_F(UpdaterProgramTest, NoUsableReleaseEndsWithOneAndOneLineNamingItsCause)
{
    const std::string json = "application/json";
    server.AddAnswer(UpdateManager::Testing::ApiPath("EMPTY"), 200,
                     R"({"total": 0, "resources": []})", json);
    server.AddAnswer(UpdateManager::Testing::ApiPath("TOTAL"), 200,
                     R"({"total": 1, "resources": [{}, {}]})", json);
    server.AddAnswer(UpdateManager::Testing::ApiPath("TEXT"), 200, "<html></html>", "text/html");
    std::string zeros = "0";
    for (int i = 0; i < 20'000; ++i)
        zeros += ",0";
    server.AddAnswer(UpdateManager::Testing::ApiPath("MANY"), 200,
                     R"({"padding": [)" + zeros + R"(], "total": 1, "resources": [{}]})", json);
    server.AddAnswer(UpdateManager::Testing::ApiPath("OTHER"), 200,
                     R"({"total": 1, "resources": [{"product_sku": "B", "name": "B",
                         "permalink": "http://h.invalid/B.exe", "version": "2.0",
                         "resources_site_link": "http://h.invalid/"}]})",
                     json);
    server.AddAnswer(UpdateManager::Testing::ApiPath("FIELD"), 200,
                     R"({"total": 1, "resources": [{"product_sku": "FIELD"}]})", json);
    Release unsupported = InstallerRelease("OS");
    unsupported.platformMin = "7.0"; // newer than the Windows this machine reports
    Publish(unsupported);
    Release versionless = InstallerRelease("ZERO");
    versionless.version = "0.0.0.0"; // no known latest version: status unknown
    Publish(versionless);
    Release nameless = InstallerRelease("NONAME");
    nameless.url = "/files/"; // no file name to save the installer under
    Publish(nameless);
    Publish(InstallerRelease("FOLDER"));
    fs::create_directory(InstallerFile("FOLDER")); // where the installer would go
    Publish(InstallerRelease("A"));
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const std::string refused =
        "127.0.0.1:" + std::to_string(Velmora::Testing::TestHttpServer::UnusedPort());

    struct Case
    {
        std::string sku;
        std::string cause; // what the line says after the SKU
        Poco::Process::Env extra = {};
    };
    const Case cases[] = {
        {"A",
         "could not connect to the resources server " + refused + " (Connection refused",
         {{"UPDATER_RESOURCES_SERVER", refused}}},
        {"UNKNOWN", "the resources server answered HTTP 404 to " + host +
                        UpdateManager::Testing::ApiPath("UNKNOWN")},
        {"EMPTY", "the answer holds no release"},
        {"TOTAL", "the answer holds 2 releases while its \"total\" is 1"},
        {"TEXT", "the answer is not JSON ("},
        {"MANY", "the answer is not JSON (more than 10000 values)"},
        {"OTHER", "the answer describes the SKU \"B\""},
        {"FIELD", "the release description lacks a required field"},
        {"OS", "release 2.0.0.0 is for Windows 7.0 and later; this Windows is 6.2.0"},
        {"ZERO", "its version \"0.0.0.0\" is no version number"},
        {"NONAME", "its download cannot start: the installer URL \"http://" + host +
                       "/files/\" ends in no usable file name"},
        {"FOLDER", "its download cannot start: the installer path \"" +
                       InstallerFile("FOLDER").string() + "\" is a folder"},
    };
    for (const Case& c : cases)
    {
        // The log settings change only what standard output holds.
        for (const char* logSetting : {"", "update_manager=0,web=0"})
        {
            SCOPED_TRACE(c.sku + " " + c.cause + ", UPDATER_LOG=" + logSetting);
            Poco::Process::Env extra = c.extra;
            if (*logSetting != '\0')
                extra["UPDATER_LOG"] = logSetting;
            const ProgramEnd end = Run({"--product-sku", c.sku, "--", Product().string()}, extra);
            EXPECT_EQ(end.exitCode, 1);
            // The cause line once, no other of its kind, and no usage text.
            const std::string line = "No usable release of \"" + c.sku + "\": " + c.cause;
            EXPECT_EQ(LinesStartingWith(end.errors, line), 1u) << end.errors;
            EXPECT_EQ(LinesStartingWith(end.errors, "No usable release"), 1u) << end.errors;
            EXPECT_EQ(end.errors.find(UsageText), std::string::npos) << end.errors;
            EXPECT_EQ(end.output.find(UsageText), std::string::npos) << end.output;
            if (!frameworkWritesOnStandardError) // then every line there is the program's
            {
                EXPECT_EQ(std::count(end.errors.begin(), end.errors.end(), '\n'), 1) << end.errors;
            }
            EXPECT_FALSE(fs::is_regular_file(InstallerFile(c.sku)));
        }
    }
    for (const char* sku : {"OS", "ZERO", "NONAME", "FOLDER", "A"})
        EXPECT_EQ(RequestsFor(InstallerRoute(sku)), 0u) << sku;
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

// Whatever lies in Downloads under the installer's name, a release for another Windows ends the
// start as it does with nothing there: no window, no download, nothing in Downloads changed.
TEST_F(UpdaterProgramTest, ReleaseForAnotherWindowsEndsTheStartWhateverLiesInDownloads)
{
    Release release = InstallerRelease("OS");
    release.platformMin = "10.0";
    Publish(release);
    const std::string record = R"({"size": ")" + std::to_string(release.installer.size()) + "\"";
    struct Case
    {
        const char* what;
        std::string installer; // empty: none
        std::string confirm;   // empty: none
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"a partial download", release.installer.substr(0, 5000), ""},
        {"an unrelated file", "not the installer", ""},
        {"the confirmed installer", release.installer,
         record + R"(, "checksum": ")" + UpdateManager::Testing::Md5Of(release.installer) + "\"}"},
        {"a .confirm file without checksum", release.installer, record + "}"},
    };
    const std::string line = "No usable release of \"OS\": release 2.0.0.0 is for Windows 10.0 "
                             "and later; this Windows is 6.2.0";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(InstallerFile("OS"));
        fs::remove(ConfirmFile("OS"));
        if (!c.installer.empty())
            Velmora::Testing::WriteFile(InstallerFile("OS"), c.installer);
        if (!c.confirm.empty())
            Velmora::Testing::WriteFile(ConfirmFile("OS"), c.confirm);

        const ProgramEnd end = Run({"--product-sku", "OS", "--", Product().string()});
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(LinesStartingWith(end.errors, line), 1u) << end.errors;
        EXPECT_EQ(fs::exists(InstallerFile("OS")), !c.installer.empty());
        if (!c.installer.empty())
        {
            EXPECT_TRUE(Velmora::Testing::ReadFile(InstallerFile("OS")) == c.installer);
        }
        EXPECT_EQ(fs::exists(ConfirmFile("OS")), !c.confirm.empty());
        if (!c.confirm.empty())
        {
            EXPECT_EQ(Velmora::Testing::ReadFile(ConfirmFile("OS")), c.confirm);
        }
        EXPECT_TRUE(Velmora::Testing::RecordedArguments(InstallerFile("OS")).empty());
    }
    EXPECT_EQ(RequestsFor(InstallerRoute("OS")), 0u);
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

TEST_F(UpdaterProgramTest, CompletedUpdateRelaunchesTheProductWithItsArgumentsIntact)
{
    Publish(InstallerRelease("A"));
    const std::vector<std::string> relaunch = {Product().string(),
                                               "two words",
                                               "\"quoted\"",
                                               "C:\\dir\\",
                                               "tail",
                                               "",
                                               "Gr\xc3\xbc\xc3\x9f"
                                               "e",
                                               "--",
                                               "--product-sku"};
    std::vector<std::string> arguments = {"--product-sku", "other", "--product-sku", "A", "--"};
    arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());

    const ProgramEnd end = Run(arguments);
    EXPECT_EQ(end.exitCode, 0) << end.output;
    ASSERT_TRUE(WaitUntilFinished(Product()));
    EXPECT_EQ(Velmora::Testing::RecordedArguments(Product()), relaunch);
    // The later SKU was asked for, the installer ran silently once, and its files are gone.
    EXPECT_EQ(RequestsFor(UpdateManager::Testing::ApiPath("other")), 0u);
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
}

TEST_F(UpdaterProgramTest, CompletedUpdateWithoutRelaunchArgumentsEndsWithZero)
{
    Publish(InstallerRelease("A"));
    Velmora::Testing::WriteFile(InstallerFile("A"), "an earlier, complete-looking installer");
    const ProgramEnd end = Run({"--product-sku", "A"});
    EXPECT_EQ(end.exitCode, 0) << end.output;
    // Downloaded again from the start, whatever lay there.
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().back().headers.get("Range", ""), "");
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")).size(), 2u);
}

// The product is updated all the same; the one line that says why it did not start goes to
// standard error, as every other line that says why a run failed.
TEST_F(UpdaterProgramTest, ProductThatCannotBeStartedEndsWithOneAndSaysWhyOnStandardError)
{
    Publish(InstallerRelease("A"));
    const std::string missing = (productFolder.Path() / "missing").string();
    const std::vector<std::vector<std::string>> cases = {
        {missing, "x"}, {"ls", "-l"}, // a bare name is not looked up in PATH
    };
    for (const std::vector<std::string>& relaunch : cases)
    {
        SCOPED_TRACE(relaunch.front());
        fs::remove(InstallerFile("A").string() + ".argv"); // of an earlier case's install
        std::vector<std::string> arguments = {"--product-sku", "A", "--"};
        arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
        const ProgramEnd end = Run(arguments);
        EXPECT_EQ(end.exitCode, 1);
        const std::string line =
            "Cannot start \"" + relaunch.front() + "\": No such file or directory\n";
        if (frameworkWritesOnStandardError)
        {
            EXPECT_NE(end.errors.find(line), std::string::npos) << end.errors;
        }
        else
        {
            EXPECT_EQ(end.errors, line);
        }
        EXPECT_EQ(end.output.find("Cannot start"), std::string::npos) << end.output;
        EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
                  (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
        EXPECT_FALSE(fs::exists(InstallerFile("A")));
    }
}

// Ctrl+C ends the run as the window's close button does: with 0 while the download runs (the
// user chose to stop; the partial installer stays for the next run), with 1 once the install
// has failed (the product was not updated); during an install, once the installer has ended,
// by its outcome, without a relaunch.
TEST_F(UpdaterProgramTest, InterruptedRunEndsAsTheCloseButtonDoes)
{
    Release slow = InstallerRelease("SLOW");
    Velmora::Testing::RouteOptions throttled;
    throttled.bytesPerSecond = slow.installer.size() / 20;
    Publish(slow, throttled);
    Publish(InstallerRelease("FAILS", "exit 3"));
    Publish(InstallerRelease("INSTALLS", "sleep 1000"));
    Publish(InstallerRelease("INSTALLFAILS", "sleep 1000 exit 3"));
    const auto installing = [this](const char* sku)
    {
        return [this, sku](const RunningProgram&)
        { return !Velmora::Testing::RecordedArguments(InstallerFile(sku)).empty(); };
    };
    struct Case
    {
        const char* sku;
        std::function<bool(const RunningProgram&)> interruptWhen;
        int exitCode;
        bool installerKept;
    };
    const Case cases[] = {
        {"SLOW", [this](const RunningProgram&) { return RequestsFor(InstallerRoute("SLOW")) > 0; },
         0, true},
        {"FAILS",
         [](const RunningProgram& program)
         { return program.Output().find(" complete with status error") != std::string::npos; },
         1, true},
        {"INSTALLS", installing("INSTALLS"), 0, false},
        {"INSTALLFAILS", installing("INSTALLFAILS"), 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        RunningProgram program({"--product-sku", c.sku, "--", Product().string()},
                               {{"UPDATER_LOG", "update_manager=1"}});
        ASSERT_TRUE(RunningProgram::WaitUntil([&] { return c.interruptWhen(program); }))
            << program.Output();
        program.Interrupt();
        EXPECT_EQ(program.Wait(), c.exitCode) << program.Output();
        EXPECT_EQ(fs::exists(InstallerFile(c.sku)), c.installerKept);
        EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
    }
    EXPECT_LT(fs::file_size(InstallerFile("SLOW")), slow.installer.size());
    EXPECT_FALSE(fs::exists(ConfirmFile("SLOW")));
    EXPECT_TRUE(Velmora::Testing::RecordedArguments(InstallerFile("SLOW")).empty());
    EXPECT_FALSE(fs::exists(ConfirmFile("INSTALLS")));
    EXPECT_TRUE(Velmora::Testing::TestInstallerFinished(InstallerFile("INSTALLFAILS")));
}

// What the updater starts: the installer and the relaunched product.

// A Ctrl+C typed in the terminal reaches the updater's whole group: the installer, in a group
// of its own, runs on, and the run ends as the table says for an install that succeeds.
TEST_F(UpdaterProgramTest, CtrlCTypedInTheTerminalDuringAnInstallSparesTheInstaller)
{
    Publish(InstallerRelease("A", "sleep 1000"));
    RunningProgram program({"--product-sku", "A", "--", Product().string()},
                           {{"UPDATER_LOG", "update_manager=1"}}, true);
    ASSERT_TRUE(RunningProgram::WaitUntil(
        [&] { return getpgid(static_cast<pid_t>(program.Id())) == program.Id(); }));
    ASSERT_TRUE(RunningProgram::WaitUntil(
        [&] { return !Velmora::Testing::RecordedArguments(InstallerFile("A")).empty(); }))
        << program.Output();
    ASSERT_TRUE(program.InterruptGroup());
    EXPECT_EQ(program.Wait(), 0) << program.Output();
    EXPECT_TRUE(Velmora::Testing::TestInstallerFinished(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
    EXPECT_FALSE(fs::exists(ConfirmFile("A")));
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

// Started with standard input, output and error only, the updater hands on those alone: not
// its connections, not its copies of them, not the installer's own file.
TEST_F(UpdaterProgramTest, WhatTheUpdaterStartsInheritsNoneOfItsDescriptors)
{
    Publish(InstallerRelease("A"));
    const ProgramEnd end = Run({"--product-sku", "A", "--", Product().string()});
    EXPECT_EQ(end.exitCode, 0) << end.output;
    ASSERT_TRUE(WaitUntilFinished(Product()));
    const std::vector<int> standard{0, 1, 2};
    for (const fs::path& started : {InstallerFile("A"), Product()})
    {
        SCOPED_TRACE(started.string());
        const std::map<int, std::string> inherited = Velmora::Testing::RecordedDescriptors(started);
        std::vector<int> descriptors;
        for (const auto& entry : inherited)
            descriptors.push_back(entry.first);
        EXPECT_EQ(descriptors, standard) << testing::PrintToString(inherited);
    }
}

// A close or Ctrl+C while "Launch Installer" waits for its query is honoured however the button
// was pressed: the interactive install never starts, and the run ends as the failure it was.
// Return clicks it from a posted message, outside the handling of the display's events; the
// pointer's click runs from those events. Either way the stop must come before the tick that
// would hand the installer over.
TEST_F(UpdaterProgramTest, StopWhileLaunchInstallerWaitsIsHonouredHoweverTheButtonWasPressed)
{
    Testing::DisplayClient display; // before the program opens the display
    struct Case
    {
        const char* sku;
        bool withReturn; // else a click
        bool interrupt;  // else the window manager's close
    };
    const Case cases[] = {
        {"CLICKCLOSE", false, false},
        {"CLICKINTERRUPT", false, true},
        {"RETURNCLOSE", true, false},
        {"RETURNINTERRUPT", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        fs::remove(Product().string() + ".argv"); // what an earlier case's relaunch recorded
        Release release = InstallerRelease(c.sku, "exit 3");
        Publish(release);
        RunningProgram program({"--product-sku", c.sku, "--", Product().string()},
                               {{"UPDATER_LOG", "update_manager=1"}});
        ASSERT_TRUE(RunningProgram::WaitUntil(
            [&]
            { return program.Output().find(" complete with status error") != std::string::npos; }))
            << program.Output();
        ASSERT_TRUE(RunningProgram::WaitUntil(
            [&] { return RequestsFor(UpdateManager::Testing::ApiPath(c.sku)) >= 2; }))
            << program.Output();
        Testing::SlowQueryBeforeASucceedingRun(*this, release);
        const std::size_t asked = server.RequestCount();

        const std::uint64_t shown = display.MappedWindowOfProcess(program.Id());
        ASSERT_NE(shown, 0u);
        // The middle of "Launch Installer" in the 300 by 100 window: x 20 to 130, y 51 to 75.
        if (c.withReturn)
        {
            // Pressed and released beside it: the button keeps the focus, nothing is clicked.
            // Other tests' windows on the display may take the focus before Return comes: then
            // nothing happens, and the user tries again.
            for (int attempt = 0; attempt < 5 && server.RequestCount() == asked; ++attempt)
            {
                display.PressAndSlide(shown, 75, 63, 150, 90);
                display.PressKey(shown, "Return");
                server.WaitForRequests(asked + 1, std::chrono::seconds(2));
            }
        }
        else
            display.Click(shown, 75, 63);
        ASSERT_TRUE(server.WaitForRequests(asked + 1, std::chrono::seconds(10)))
            << program.Output();
        if (c.interrupt)
            program.Interrupt();
        else
            display.RequestClose(shown);
        EXPECT_EQ(program.Wait(), 1) << program.Output();
        EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile(c.sku)),
                  (std::vector<std::string>{InstallerFile(c.sku).string(), "/SILENT"}));
        EXPECT_TRUE(fs::exists(ConfirmFile(c.sku)));
        EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
    }
}

// A close during a download that the server holds back: the window goes at once, and the run
// ends without waiting for the server, as a stop during the download does (exit code 0, the
// partial file kept, nothing run). A connection that the server never accepts is not cut: the
// run ends once the attempt times out, but the window goes at the close all the same.
TEST_F(UpdaterProgramTest, CloseDuringAHeldBackDownloadEndsAtOnce)
{
    Testing::DisplayClient display; // before the program opens the display
    // Listens, but its one place for a connection not yet accepted is taken: later attempts
    // wait for the timeout.
    Poco::Net::ServerSocket unaccepting(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    const Poco::Net::StreamSocket placeTaken(unaccepting.address());
    struct Case
    {
        const char* sku;
        Velmora::Testing::Fault heldBack;
        bool accepted = true; // else the server never accepts the connection
    };
    const Case cases[] = {
        {"NOHEADERS", Velmora::Testing::Fault::StallBeforeHeaders},
        {"NOBODY", Velmora::Testing::Fault::StallAfterHeaders},
        {"NOCONNECTION", Velmora::Testing::Fault::None, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        Velmora::Testing::RouteOptions heldBack;
        heldBack.fault = c.heldBack; // for an hour
        Release release = InstallerRelease(c.sku);
        if (!c.accepted)
            release.url = "http://" + unaccepting.address().toString() + InstallerRoute(c.sku);
        Publish(release, heldBack);
        RunningProgram program({"--product-sku", c.sku, "--", Product().string()}, {});
        ASSERT_TRUE(RunningProgram::WaitUntil(
            [&] {
                return c.accepted ? RequestsFor(InstallerRoute(c.sku)) > 0
                                  : fs::exists(InstallerFile(c.sku));
            }))
            << program.Output();
        std::this_thread::sleep_for(std::chrono::seconds(1)); // into the download
        const std::uint64_t shown = display.MappedWindowOfProcess(program.Id());
        ASSERT_NE(shown, 0u);

        display.RestartWatch(); // an earlier case's window may have had the same id
        display.RequestClose(shown);
        const auto closed = std::chrono::steady_clock::now();
        const auto since = [closed]
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - closed)
                .count();
        };
        // Generous bounds for a loaded machine: the server would hold the download for an
        // hour, and the download's own timeout is 10 seconds.
        const long long boundMs = 5000;
        while (!display.HasGone(shown) && since() < boundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long goneMs = since();
        EXPECT_EQ(program.Wait(), 0) << program.Output();
        const long long endedMs = since();
        EXPECT_LT(goneMs, boundMs);
        if (c.accepted)
        {
            EXPECT_LT(endedMs, boundMs);
        }
        EXPECT_TRUE(fs::is_regular_file(InstallerFile(c.sku)));
        EXPECT_FALSE(fs::exists(ConfirmFile(c.sku)));
        EXPECT_TRUE(Velmora::Testing::RecordedArguments(InstallerFile(c.sku)).empty());
        EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
    }
}

TEST_F(UpdaterProgramTest, FailedDownloadEndsWithOneAndNoRelaunch)
{
    Release release = InstallerRelease("A");
    release.checksum = std::string(32, '0'); // the download never verifies
    Publish(release);
    const ProgramEnd end = Run({"--product-sku", "A", "--", Product().string()});
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

// The update lock and the Downloads folder.

// Holds a running program where it is, as a stopped job, until destruction: however slow the
// machine, it goes no further meanwhile and keeps what it holds, its update lock included.
class Stopped
{
public:
    explicit Stopped(const RunningProgram& program) : pid(static_cast<pid_t>(program.Id()))
    {
        kill(pid, SIGSTOP);
        EXPECT_TRUE(RunningProgram::WaitUntil([this] { return AllThreadsStopped(); }));
    }
    ~Stopped() { kill(pid, SIGCONT); }

    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    bool AllThreadsStopped() const
    {
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        boost::system::error_code error;
        for (const fs::directory_entry& task : fs::directory_iterator(tasks, error))
        {
            // "pid (name) state ...": the name may hold anything but ends at the last ')'.
            const std::string stat = Velmora::Testing::ReadFile(task.path() / "stat");
            const std::size_t name = stat.rfind(')');
            if (name == std::string::npos || stat.size() < name + 3 ||
                (stat[name + 2] != 'T' && stat[name + 2] != 't'))
                return false;
        }
        return !error;
    }

    pid_t pid;
};

// One updater at a time in a Downloads folder, however the folder is spelt and whatever the
// environment says (a desktop session, another one, a cron job): a second one for the same
// product, started during the first's download or its install, asks nothing, touches nothing,
// shows no window and says so, and the first ends as it would alone.
TEST_F(UpdaterProgramTest, ASecondUpdaterOfTheProductInItsDownloadsFolderTouchesNothing)
{
    const fs::path link = productFolder.Path() / "downloads-link";
    fs::create_directory_symlink(Downloads(), link);
    const Velmora::Testing::TemporaryFolder elsewhere; // another session's folders
    const fs::path otherRuntime = elsewhere.Path() / "runtime";
    const fs::path otherTemporary = elsewhere.Path() / "tmp";
    const fs::path otherHome = elsewhere.Path() / "home";
    for (const fs::path& folder : {otherRuntime, otherTemporary, otherHome})
        fs::create_directory(folder);
    fs::permissions(otherRuntime, fs::owner_all);
    Release downloading = InstallerRelease("DOWNLOADING");
    Velmora::Testing::RouteOptions throttled;
    // The first is stopped during the second runs; the install waits for the test.
    throttled.bytesPerSecond = downloading.installer.size() / 4;
    Publish(downloading, throttled);
    Publish(InstallerRelease("INSTALLING", "hold 120000"));
    struct Second
    {
        const char* what;
        Settings settings;
    };
    const Second seconds[] = {
        {"the same settings", {}},
        {"another session's runtime folder", {{"XDG_RUNTIME_DIR", otherRuntime.string()}}},
        // The framework's runtime files then go to HOME.
        {"no runtime folder and another TMPDIR, as from cron",
         {{"XDG_RUNTIME_DIR", std::nullopt},
          {"TMPDIR", otherTemporary.string()},
          {"HOME", otherHome.string()}}},
        {"the folder through a link", {{"UPDATER_DOWNLOADS_DIR", link.string()}}},
        {"the folder spelt with /.", {{"UPDATER_DOWNLOADS_DIR", Downloads().string() + "/."}}},
    };
    struct Case
    {
        const char* sku;
        std::function<bool()> secondWhen;
    };
    const Case cases[] = {
        {"DOWNLOADING", [this] { return RequestsFor(InstallerRoute("DOWNLOADING")) > 0; }},
        {"INSTALLING", [this]
         { return !Velmora::Testing::RecordedArguments(InstallerFile("INSTALLING")).empty(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        for (const char* record : {".argv", ".done"}) // of an earlier case's relaunch
            fs::remove(Product().string() + record);
        RunningProgram first({"--product-sku", c.sku, "--", Product().string()}, {});
        ASSERT_TRUE(RunningProgram::WaitUntil(c.secondWhen)) << first.Output();
        std::optional<Stopped> stopped(first);
        for (const Second& second : seconds)
        {
            SCOPED_TRACE(second.what);
            ExpectTurnedAway(c.sku, second.settings,
                             std::string("Another updater is already updating \"") + c.sku + "\"");
        }
        stopped.reset();
        Velmora::Testing::WriteFile(InstallerFile(c.sku).string() + ".go", "");
        EXPECT_EQ(first.Wait(), 0) << first.Output();
        ASSERT_TRUE(WaitUntilFinished(Product()));
        EXPECT_EQ(RequestsFor(InstallerRoute(c.sku)), 1u);
        EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile(c.sku)),
                  (std::vector<std::string>{InstallerFile(c.sku).string(), "/SILENT"}));
        EXPECT_FALSE(fs::exists(InstallerFile(c.sku)));
        EXPECT_FALSE(fs::exists(ConfirmFile(c.sku)));
    }
    // The lock lives in Downloads, nowhere else.
    EXPECT_TRUE(fs::is_regular_file(Downloads() / LockFileName));
    for (const fs::path& folder : {runtimeFolder.Path(), otherRuntime, otherTemporary})
        for (const std::string& name : NamesIn(folder))
            EXPECT_NE(name.rfind("updater", 0), 0u) << (folder / name);
}

// Another product's updater in the same Downloads folder ends at once, having asked nothing:
// its installer may have the same file name as the first's, and anything it deleted or
// downloaded there could be the first's. Its one line names the folder.
TEST_F(UpdaterProgramTest, AnUpdaterOfAnotherProductInTheDownloadsFolderEndsAtOnce)
{
    Release first = InstallerRelease("A");
    first.url = "/a/setup.exe";
    Velmora::Testing::RouteOptions throttled;
    throttled.bytesPerSecond = first.installer.size() / 4;
    Publish(first, throttled);
    Release sameName = InstallerRelease("B");
    sameName.url = "/b/setup.exe";
    Publish(sameName);
    Publish(InstallerRelease("C"));
    const Velmora::Testing::TemporaryFolder otherRuntime;
    fs::permissions(otherRuntime.Path(), fs::owner_all);
    struct Case
    {
        const char* sku;
        const char* what;
        Settings settings;
    };
    const Case cases[] = {
        {"B", "the same file name", {}},
        {"B",
         "the same file name, another session",
         {{"XDG_RUNTIME_DIR", otherRuntime.Path().string()}}},
        {"C", "another file name", {}},
    };
    RunningProgram running({"--product-sku", "A", "--", Product().string()}, {});
    ASSERT_TRUE(RunningProgram::WaitUntil([this] { return RequestsFor("/a/setup.exe") > 0; }))
        << running.Output();
    std::optional<Stopped> stopped(running); // during its download, however slow the machine
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.sku) + ", " + c.what);
        ExpectTurnedAway(c.sku, c.settings,
                         "Another updater is already using the Downloads folder \"" +
                             Downloads().string() + "\"");
    }
    stopped.reset();
    EXPECT_EQ(running.Wait(), 0) << running.Output();
    ASSERT_TRUE(WaitUntilFinished(Product()));
    EXPECT_EQ(RequestsFor("/a/setup.exe"), 1u);
    const fs::path installer = Downloads() / "setup.exe";
    EXPECT_EQ(Velmora::Testing::RecordedArguments(installer),
              (std::vector<std::string>{installer.string(), "/SILENT"}));
    for (const char* sku : {"B", "C"})
        EXPECT_EQ(RequestsFor(UpdateManager::Testing::ApiPath(sku)), 0u) << sku;
}

// The kernel lets go of a killed updater's lock: the next run updates.
TEST_F(UpdaterProgramTest, AnUpdaterKilledDuringItsDownloadDoesNotStopTheNextRun)
{
    Release release = InstallerRelease("A");
    Velmora::Testing::RouteOptions throttled;
    throttled.bytesPerSecond = release.installer.size() / 20;
    Publish(release, throttled);
    {
        RunningProgram killed({"--product-sku", "A", "--", Product().string()}, {});
        ASSERT_TRUE(
            RunningProgram::WaitUntil([this] { return RequestsFor(InstallerRoute("A")) > 0; }))
            << killed.Output();
        ASSERT_EQ(kill(static_cast<pid_t>(killed.Id()), SIGKILL), 0);
        killed.Wait();
    }
    Publish(release);
    const ProgramEnd end = Run({"--product-sku", "A", "--", Product().string()});
    EXPECT_EQ(end.exitCode, 0) << end.output << end.errors;
    ASSERT_TRUE(WaitUntilFinished(Product()));
    EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile("A")),
              (std::vector<std::string>{InstallerFile("A").string(), "/SILENT"}));
}

// The lock is the Downloads folder's: updaters of one product in two folders go on side by
// side.
TEST_F(UpdaterProgramTest, UpdatersOfAProductInTwoDownloadsFoldersRunSideBySide)
{
    Publish(InstallerRelease("A", "hold 120000"));
    const Velmora::Testing::TemporaryFolder otherDownloads;
    RunningProgram first({"--product-sku", "A"}, {});
    ASSERT_TRUE(RunningProgram::WaitUntil(
        [this] { return !Velmora::Testing::RecordedArguments(InstallerFile("A")).empty(); }))
        << first.Output();
    const fs::path installer = otherDownloads.Path() / "A.exe";
    const ProgramEnd second = Run({"--product-sku", "A", "--", Product().string()},
                                  {{"UPDATER_DOWNLOADS_DIR", otherDownloads.Path().string()}});
    EXPECT_EQ(second.exitCode, 0) << second.output << second.errors;
    ASSERT_TRUE(WaitUntilFinished(Product()));
    EXPECT_EQ(Velmora::Testing::RecordedArguments(installer),
              (std::vector<std::string>{installer.string(), "/SILENT"}));
    EXPECT_FALSE(Velmora::Testing::TestInstallerFinished(InstallerFile("A")));
    Velmora::Testing::WriteFile(InstallerFile("A").string() + ".go", "");
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    EXPECT_FALSE(fs::exists(InstallerFile("A")));
}

// A lock that cannot be taken for another reason stops the run as well, before anything is
// asked, with the lock file and the system's error. A link there is not followed.
TEST_F(UpdaterProgramTest, AnUpdateLockThatCannotBeTakenEndsWithOneAndSaysWhy)
{
    Publish(InstallerRelease("A"));
    const fs::path lockFile = Downloads() / LockFileName;
    const fs::path target = Downloads() / "target";
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directory(lockFile); }, "Is a directory"},
        {"a link", [&] { fs::create_symlink(target, lockFile); },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(lockFile);
        c.prepare();
        ExpectEndedAtTheStart(Run({"--product-sku", "A", "--", Product().string()}),
                              "Cannot take the update lock \"" + lockFile.string() +
                                  "\": " + c.error);
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

// Run as another user from cron or su (no runtime folder): nothing that somebody else made in
// the shared temporary folder stops its update.
TEST_F(UpdaterProgramTest, AnotherUsersUpdateIsNotStoppedByWhatOthersMadeInTheTemporaryFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the updater as another user";
    const uid_t user = 65534;
    const Velmora::Testing::TemporaryFolder base;
    const fs::path home = base.Path() / "home";
    const fs::path downloads = base.Path() / "downloads";
    const fs::path products = base.Path() / "product";
    const fs::path shared = base.Path() / "tmp";
    for (const fs::path& folder : {home, downloads, products, shared})
        fs::create_directory(folder);
    const fs::path product = products / "product";
    Velmora::Testing::CopyTestInstaller(product);
    for (const fs::path& owned : {home, downloads, products, product})
        ASSERT_EQ(chown(owned.c_str(), user, user), 0) << owned;
    fs::permissions(shared, fs::all_all | fs::sticky_bit);
    // A copy: the build tree may lie in a folder closed to other users, such as a home folder.
    const fs::path updater = base.Path() / "updater";
    Velmora::Testing::CopyFile(UPDATER_BINARY, updater);
    const std::vector<std::string> asUser = {"--reuid=" + std::to_string(user),
                                             "--regid=" + std::to_string(user), "--clear-groups"};
    std::vector<std::string> reach = asUser;
    reach.insert(reach.end(), {"/bin/sh", "-c", "test -x \"$1\" && test -w \"$2\"", "sh",
                               updater.string(), downloads.string()});
    if (RunCommand("setpriv", reach, {}).exitCode != 0)
        GTEST_SKIP() << "TMPDIR lies in a folder closed to other users: " << base.Path();
    Publish(InstallerRelease("A"));
    const fs::path taken = shared / ("updater-" + std::to_string(user));
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"a folder of root's", [&] { fs::create_directory(taken); }},
        {"a link", [&] { fs::create_directory_symlink(base.Path(), taken); }},
    };
    Velmora::Testing::ScopedEnvironment scoped;
    Apply(scoped, {{"XDG_RUNTIME_DIR", std::nullopt},
                   {"TMPDIR", shared.string()},
                   {"HOME", home.string()},
                   {"UPDATER_DOWNLOADS_DIR", downloads.string()}});
    const fs::path installer = downloads / "A.exe";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(taken);
        c.prepare();
        fs::remove(product.string() + ".argv");
        std::vector<std::string> update = asUser;
        update.insert(update.end(),
                      {updater.string(), "--product-sku", "A", "--", product.string()});
        const ProgramEnd end = RunCommand("setpriv", update, {});
        ASSERT_EQ(end.exitCode, 0) << end.output << end.errors;
        ASSERT_TRUE(WaitUntilFinished(product));
        EXPECT_EQ(Velmora::Testing::RecordedArguments(installer),
                  (std::vector<std::string>{installer.string(), "/SILENT"}));
        EXPECT_EQ(Velmora::Testing::RecordedArguments(product),
                  std::vector<std::string>{product.string()});
    }
    // The user's own, closed to everybody else.
    struct stat lock = {};
    ASSERT_EQ(stat((downloads / LockFileName).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, user);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

// A new account has no Downloads folder yet: the updater makes it, with its missing parents
// and the user's umask, as a browser does.
TEST_F(UpdaterProgramTest, AMissingDownloadsFolderIsCreated)
{
    Publish(InstallerRelease("A"));
    const Velmora::Testing::TemporaryFolder base;
    const fs::path home = base.Path() / "home";
    fs::create_directory(home);
    struct Case
    {
        const char* what;
        Settings settings;
        std::vector<fs::path> created; // the outermost first; the Downloads folder last
    };
    const Case cases[] = {
        {"a home folder without Downloads",
         {{"UPDATER_DOWNLOADS_DIR", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"HOME", home.string()}},
         {home / "Downloads"}},
        {"a setting that names a missing folder",
         {{"UPDATER_DOWNLOADS_DIR", (base.Path() / "new/nested/Downloads").string()}},
         {base.Path() / "new", base.Path() / "new/nested", base.Path() / "new/nested/Downloads"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(Product().string() + ".argv");
        Velmora::Testing::ScopedEnvironment scoped;
        Apply(scoped, c.settings);
        ProgramEnd end;
        {
            const Velmora::Testing::ScopedUmask mask(027);
            end = Run({"--product-sku", "A", "--", Product().string()});
        }
        ASSERT_EQ(end.exitCode, 0) << end.output << end.errors;
        ASSERT_TRUE(WaitUntilFinished(Product()));
        const fs::path installer = c.created.back() / "A.exe";
        EXPECT_EQ(Velmora::Testing::RecordedArguments(installer),
                  (std::vector<std::string>{installer.string(), "/SILENT"}));
        for (const fs::path& folder : c.created)
            EXPECT_EQ(fs::status(folder).permissions(),
                      fs::owner_all | fs::group_read | fs::group_exe)
                << folder;
    }
}

// A Downloads folder that cannot be used ends the start as the other start checks do: one line
// on standard error that says what is wrong, whatever the locale, and nothing asked, shown or
// made.
TEST_F(UpdaterProgramTest, ADownloadsFolderThatCannotBeUsedEndsTheStartWithOneLine)
{
    Publish(InstallerRelease("A"));
    const Velmora::Testing::TemporaryFolder base;
    const fs::path latin1 = base.Path() / "caf\xe9 downloads";
    fs::create_directory(latin1);
    fs::path deep = base.Path();
    while (deep.string().size() <= 259)
        deep /= std::string(40, 'd');
    fs::create_directories(deep);
    const fs::path file = base.Path() / "file";
    Velmora::Testing::WriteFile(file, "");
    struct Case
    {
        const char* what;
        Settings settings;
        std::string line;
    };
    const Case cases[] = {
        {"not UTF-8",
         {{"UPDATER_DOWNLOADS_DIR", latin1.string()}},
         "The Downloads folder's path \"" + latin1.string() + "\" is not valid UTF-8"},
        {"longer than 259 bytes",
         {{"UPDATER_DOWNLOADS_DIR", deep.string()}},
         "The Downloads folder's path \"" + deep.string() + "\" is longer than 259 bytes"},
        {"relative",
         {{"UPDATER_DOWNLOADS_DIR", "relative/downloads"}},
         "The Downloads folder's path \"relative/downloads\" is not absolute"},
        {"not defined",
         {{"UPDATER_DOWNLOADS_DIR", std::nullopt}, {"HOME", std::nullopt}},
         "The Downloads folder is not defined for this user"},
        {"under a file",
         {{"UPDATER_DOWNLOADS_DIR", (file / "Downloads").string()}},
         "Cannot create the Downloads folder \"" + (file / "Downloads").string() +
             "\": Not a directory"},
    };
    for (const Case& c : cases)
    {
        for (const char* locale : {"C", "C.UTF-8", "fr_FR.ISO-8859-1"})
        {
            SCOPED_TRACE(std::string(c.what) + ", LANG=" + locale);
            Velmora::Testing::ScopedEnvironment scoped;
            Apply(scoped, c.settings);
            Apply(scoped, {{"LANG", locale}, {"LC_ALL", std::nullopt}});
            ExpectEndedAtTheStart(Run({"--product-sku", "A", "--", Product().string()}), c.line);
        }
    }
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_TRUE(fs::is_empty(latin1));
    EXPECT_TRUE(fs::is_empty(deep));
}

// The display check's connection stays open until the framework has opened its own: a display
// that resets when its last client leaves would reset in between, and the framework's
// connection could hang there. It closes then: an update holds the framework's alone.
TEST_F(UpdaterProgramTest, TheDisplayNeverLosesItsLastClientWhileTheProgramStarts)
{
    // How many connections were open after each opening and closing, once the last has closed.
    const auto openCounts = [](const Testing::DisplayProxy& proxy)
    {
        std::vector<int> counts;
        EXPECT_TRUE(RunningProgram::WaitUntil(
            [&]
            {
                counts = proxy.OpenCounts();
                return !counts.empty() && counts.back() == 0;
            }));
        return counts;
    };
    const auto expectNoGap = [](const std::vector<int>& counts)
    {
        // Opened and closed at least twice: by the check and by the framework.
        ASSERT_GE(counts.size(), 4u) << testing::PrintToString(counts);
        EXPECT_EQ(std::count(counts.begin(), counts.end() - 1, 0), 0)
            << testing::PrintToString(counts);
    };
    {
        SCOPED_TRACE("an update");
        Publish(InstallerRelease("A", "hold 30000"));
        Testing::DisplayProxy proxy;
        RunningProgram program({"--product-sku", "A"}, {{"DISPLAY", proxy.Name()}});
        ASSERT_TRUE(RunningProgram::WaitUntil(
            [this] { return !Velmora::Testing::RecordedArguments(InstallerFile("A")).empty(); }))
            << program.Output();
        EXPECT_EQ(proxy.OpenCounts().back(), 1) << testing::PrintToString(proxy.OpenCounts());
        Velmora::Testing::WriteFile(InstallerFile("A").string() + ".go", "");
        EXPECT_EQ(program.Wait(), 0) << program.Output();
        expectNoGap(openCounts(proxy));
    }
    {
        SCOPED_TRACE("a start that ends before its window shows");
        Testing::DisplayProxy proxy;
        const ProgramEnd end = Run({"--product-sku", "UNKNOWN"}, {{"DISPLAY", proxy.Name()}});
        EXPECT_EQ(end.exitCode, 1) << end.output << end.errors;
        expectNoGap(openCounts(proxy));
    }
}

// The release description and the installer may come chunked or up to the connection's close,
// as HTTP/1.1 allows; an installer cut before its last chunk is resumed where it stopped.
TEST_F(UpdaterProgramTest, UpdateCompletesHoweverTheAnswersAreFramed)
{
    using Velmora::Testing::Framing;
    struct Case
    {
        const char* sku;
        Framing description;
        Framing installer;
        bool cutOnce = false; // the first installer answer ends inside a chunk
    };
    const Case cases[] = {
        {"DESCRIPTIONCHUNKED", Framing::Chunked, Framing::ContentLength},
        {"DESCRIPTIONTOTHECLOSE", Framing::ToClose, Framing::ContentLength},
        {"INSTALLERCHUNKED", Framing::ContentLength, Framing::Chunked},
        {"INSTALLERCHUNKEDWITHLENGTH", Framing::ContentLength, Framing::ChunkedWithContentLength},
        {"INSTALLERTOTHECLOSE", Framing::ContentLength, Framing::ToClose},
        {"INSTALLERCUT", Framing::ContentLength, Framing::Chunked, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sku);
        fs::remove(Product().string() + ".argv"); // what an earlier case's relaunch recorded
        Velmora::Testing::RouteOptions installer;
        installer.framing = c.installer;
        if (c.cutOnce)
        {
            installer.fault = Velmora::Testing::Fault::CutBody;
            installer.cutAfter = 7000;
            installer.faultCount = 1;
        }
        Velmora::Testing::RouteOptions description;
        description.framing = c.description;
        Publish(InstallerRelease(c.sku), installer, description);

        const ProgramEnd end = Run({"--product-sku", c.sku, "--", Product().string()});
        EXPECT_EQ(end.exitCode, 0) << end.output << end.errors;
        EXPECT_TRUE(end.exitCode != 0 || WaitUntilFinished(Product()));
        EXPECT_EQ(Velmora::Testing::RecordedArguments(InstallerFile(c.sku)),
                  (std::vector<std::string>{InstallerFile(c.sku).string(), "/SILENT"}));
        EXPECT_EQ(Velmora::Testing::RecordedArguments(Product()),
                  std::vector<std::string>{Product().string()});
        std::vector<std::string> ranges;
        for (const auto& request : server.Requests())
            if (request.uri == InstallerRoute(c.sku))
                ranges.push_back(request.headers.get("Range", ""));
        EXPECT_EQ(ranges, c.cutOnce ? (std::vector<std::string>{"", "bytes=7000-"})
                                    : std::vector<std::string>{""});
    }
}

// Standard descriptors that a launcher closed, and the log of a run that starts the product.

struct ShellEnd
{
    std::optional<int> exitCode; // none: it did not end within 30 seconds, and was killed
    std::string errors;          // standard error, where the script left it open
};

// Runs the updater from the shell script script, where "$0" is the updater and "$@" its
// arguments, with pipes as the shell's standard input, output and error; the script's
// redirections may close them. With ownMounts the script runs in a mount namespace of its own.
// Standard output and error are read once it has ended: they must hold less than a pipe does.
ShellEnd RunFromShell(const std::string& script, const std::vector<std::string>& arguments,
                      bool ownMounts = false)
{
    std::vector<std::string> shellArguments = {"-c", script, UPDATER_BINARY};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    if (ownMounts)
        shellArguments.insert(shellArguments.begin(), {"--mount", "/bin/sh"});
    Poco::Pipe input;
    Poco::Pipe output;
    Poco::Pipe errors;
    Poco::ProcessHandle process = Poco::Process::launch(
        ownMounts ? "unshare" : "/bin/sh", shellArguments, std::string(), &input, &output, &errors);
    ShellEnd end;
    int exitCode = -1;
    if (RunningProgram::WaitUntil([&] { return (exitCode = process.tryWait()) != -1; }))
        end.exitCode = exitCode;
    else
    {
        Poco::Process::kill(process);
        process.wait();
    }
    input.close();
    output.close();
    Poco::PipeInputStream errorStream(errors);
    Poco::StreamCopier::copyToString(errorStream, end.errors);
    return end;
}

// The [LOG] lines of output without their time and thread fields, sorted: what was logged,
// whatever the order in which the threads' lines were printed.
std::vector<std::string> LogMessages(const std::string& output)
{
    std::vector<std::string> messages;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
    {
        if (line.rfind("[LOG] ", 0) != 0)
            continue;
        const std::size_t time = line.find(" | ");
        const std::size_t thread = time == std::string::npos ? time : line.find(" | ", time + 3);
        messages.push_back(thread == std::string::npos ? line : line.substr(thread + 3));
    }
    std::sort(messages.begin(), messages.end());
    return messages;
}

// A launcher may start the updater with standard input, output or error closed. The update
// runs as with them open, and what the updater starts finds the null device where the launcher
// left nothing, not a connection or file of the updater's.
TEST_F(UpdaterProgramTest, AnUpdateStartedWithClosedStandardDescriptorsCompletes)
{
    Publish(InstallerRelease("A"));
    struct Case
    {
        const char* closing;
        std::set<int> closed;
    };
    const Case cases[] = {
        {"<&- >&-", {0, 1}},
        {">&- 2>&-", {1, 2}},
        {"<&- >&- 2>&-", {0, 1, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.closing);
        for (const char* record : {".argv", ".fds", ".done"}) // of an earlier case's run
        {
            fs::remove(Product().string() + record);
            fs::remove(InstallerFile("A").string() + record);
        }
        const ShellEnd end = RunFromShell(std::string("exec \"$0\" \"$@\" ") + c.closing,
                                          {"--product-sku", "A", "--", Product().string()});
        EXPECT_EQ(end.exitCode, std::optional<int>(0)) << end.errors;
        if (end.exitCode != 0)
            continue;
        ASSERT_TRUE(WaitUntilFinished(Product()));
        EXPECT_EQ(Velmora::Testing::RecordedArguments(Product()),
                  std::vector<std::string>{Product().string()});
        EXPECT_FALSE(fs::exists(InstallerFile("A")));
        for (const fs::path& started : {InstallerFile("A"), Product()})
        {
            SCOPED_TRACE(started.string());
            const std::map<int, std::string> inherited =
                Velmora::Testing::RecordedDescriptors(started);
            std::vector<int> descriptors;
            for (const auto& entry : inherited)
                descriptors.push_back(entry.first);
            EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2}))
                << testing::PrintToString(inherited);
            for (const int closed : c.closed)
                EXPECT_EQ(inherited.count(closed) == 1 ? inherited.at(closed) : "", "/dev/null")
                    << closed;
        }
    }
}

// Without a null device to put there the updater does not run: whatever it opened would take
// the closed descriptor's place. It says so where it can, and asks and touches nothing.
TEST_F(UpdaterProgramTest, WithoutANullDeviceForAClosedDescriptorNothingRuns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount over /dev";
    Publish(InstallerRelease("A"));
    const ShellEnd end = RunFromShell("mount -t tmpfs none /dev && exec \"$0\" \"$@\" <&-",
                                      {"--product-sku", "A", "--", Product().string()}, true);
    if (end.errors.rfind("unshare: ", 0) == 0 || end.errors.rfind("mount: ", 0) == 0)
        GTEST_SKIP() << "cannot mount over /dev here: " << end.errors;
    EXPECT_EQ(end.exitCode, std::optional<int>(1));
    const std::string line =
        "Cannot open the null device for a closed standard stream: No such file or directory\n";
    if (frameworkWritesOnStandardError) // its version, from before the program's first line
    {
        EXPECT_NE(end.errors.find(line), std::string::npos) << end.errors;
    }
    else
    {
        EXPECT_EQ(end.errors, line);
    }
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_FALSE(fs::exists(Product().string() + ".argv"));
}

// Everything logged before the product is started again has been written by then: the log of an
// update with a relaunch holds the lines of the same update without one.
TEST_F(UpdaterProgramTest, TheLogOfAnUpdateIsKeptWhenTheProductIsStartedAgain)
{
    Publish(InstallerRelease("A"));
    const Poco::Process::Env logged = {{"UPDATER_LOG", "update_manager=1,download=1,install=1"}};
    const ProgramEnd alone = Run({"--product-sku", "A"}, logged);
    ASSERT_EQ(alone.exitCode, 0) << alone.output << alone.errors;
    const std::vector<std::string> messages = LogMessages(alone.output);
    ASSERT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.find("complete with status install complete") !=
                                       std::string::npos;
                            }),
              1)
        << alone.output;

    // A pass of the log's writer that happens to come after the last line would hide a loss:
    // a few runs make that unlikely.
    for (int run = 1; run <= 3; ++run)
    {
        SCOPED_TRACE("relaunching run " + std::to_string(run));
        fs::remove(Product().string() + ".done"); // of the run before
        const ProgramEnd relaunching =
            Run({"--product-sku", "A", "--", Product().string()}, logged);
        EXPECT_EQ(relaunching.exitCode, 0) << relaunching.output << relaunching.errors;
        ASSERT_TRUE(WaitUntilFinished(Product()));
        EXPECT_EQ(LogMessages(relaunching.output), messages) << relaunching.output;
        // After a relaunch the engine's closing notices are not printed.
        EXPECT_EQ(relaunching.output.find("LOG FLUSH DONE"), std::string::npos)
            << relaunching.output;
    }
}

} // namespace
} // namespace Velmora::Updater
