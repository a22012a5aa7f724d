// The demo's resources server, on 127.0.0.1 and a free port: answers the resources web API
// for one product with the release description of the installer it serves (the file's real
// size and MD5 digest), and serves that installer with Range support, until SIGINT or SIGTERM.
// It prints its port, and each request as it arrives.

#include "Demo/DemoProduct.h"
#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/Download/FileChecks.h"
#include "UpdateManager/Download/ResourcesAnswer.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace
{
using namespace Velmora;

// Usage text, printed on standard output for --help and on standard error after an option error.
// DEMO_RELEASE_VERSION is a string macro joined into the literal by adjacent-literal
// concatenation.
constexpr char Usage[] =
    "usage: demo-resources-server --installer FILE [options]\n"
    "  --installer FILE        the installer to serve\n"
    "  --sku SKU               the product it is for (default demo-product)\n"
    "  --version VERSION       the release version to announce (default " DEMO_RELEASE_VERSION ")\n"
    "  --bytes-per-second N    send the installer at about N bytes a second (default: at once)\n"
    "  --port-file FILE        also write the port to FILE once the server listens\n";

// The defaults apply to any option not given. An empty installer means --installer was never
// given.
struct Options
{
    std::string installer;
    std::string sku = Demo::ProductSku;
    std::string version = DEMO_RELEASE_VERSION;
    // 0 means no throttling: the installer is sent at once.
    std::uint64_t bytesPerSecond = 0;
    // Empty means no port file is written.
    std::string portFile;
};

// The options, or nothing after printing what is wrong.
std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options options;
    // Every option takes exactly one value, which ++i skips. When an option is repeated, its last
    // value wins.
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        // --help is matched only as an option name, so in "--sku --help" it becomes the SKU. Found
        // as a name, it exits 0 at once, whatever came before it.
        if (name == "--help")
        {
            std::cout << Usage;
            std::exit(0);
        }
        // This check runs before the name is matched, so an unknown option in last place is
        // reported as needing a value rather than as unknown.
        if (i + 1 == argc)
        {
            std::cerr << "demo-resources-server: " << name << " needs a value\n" << Usage;
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--installer")
            options.installer = value;
        else if (name == "--sku")
            options.sku = value;
        else if (name == "--version")
            options.version = value;
        else if (name == "--port-file")
            options.portFile = value;
        else if (name == "--bytes-per-second")
        {
            const char* end = value.data() + value.size();
            // from_chars into an unsigned type refuses a sign ("-5"). It reports
            // result_out_of_range for a number too large. Trailing text ("12x") leaves stop short
            // of end.
            const auto [stop, error] = std::from_chars(value.data(), end, options.bytesPerSecond);
            if (value.empty() || error != std::errc() || stop != end)
            {
                std::cerr
                    << "demo-resources-server: --bytes-per-second needs a whole number, not \""
                    << value << "\"\n";
                return std::nullopt;
            }
        }
        else
        {
            std::cerr << "demo-resources-server: unknown option " << name << "\n" << Usage;
            return std::nullopt;
        }
    }
    // Checked after the loop, so options may come in any order. With no arguments at all, this is
    // the message, and the exit code is 2.
    if (options.installer.empty())
    {
        std::cerr << "demo-resources-server: --installer is required\n" << Usage;
        return std::nullopt;
    }
    return options;
}

// write_json writes every ptree value as a JSON string, so size and total appear quoted, for
// example "size": "12345".
std::string ReleaseAnswer(const Options& options, const std::string& baseUrl,
                          const std::string& installerUrl, std::uint64_t size,
                          const std::string& checksum)
{
    boost::property_tree::ptree resource;
    resource.put("product_sku", options.sku);
    resource.put("name", Demo::ProductName);
    resource.put("version", options.version);
    resource.put("permalink", installerUrl);
    // The dotted key builds nested objects: links, then product_page, then href.
    resource.put("links.product_page.href", baseUrl + "/products/" + options.sku);
    resource.put("platform_min_version", "6.0");
    resource.put("platform_display_version", "6.0 and later");
    resource.put("size", size);
    resource.put("checksum", checksum);

    // Children with empty keys make write_json emit a JSON array. There is one element here,
    // matching total 1.
    boost::property_tree::ptree resources;
    resources.push_back({"", resource});
    boost::property_tree::ptree answer;
    answer.put("total", 1);
    answer.add_child("resources", resources);
    std::ostringstream text;
    boost::property_tree::write_json(text, answer);
    return text.str();
}

// Written whole under a temporary name and renamed, so a reader never sees half a number.
bool WritePortFile(const std::string& file, std::uint16_t port)
{
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces an existing port file in a single step.
    const std::string temporary = file + ".new";
    {
        // The inner scope closes the stream before the rename. A failed open leaves the stream
        // failed, so flush reports false.
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out.flush())
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    return !error;
}

// printed counts the entries already shown and is carried between calls. Each call prints entries
// from that index on and leaves printed at the list's size.
void PrintNewRequests(const Testing::TestHttpServer& server, std::size_t& printed)
{
    const std::vector<Testing::RecordedRequest> requests = server.Requests();
    for (; printed < requests.size(); ++printed)
    {
        const Testing::RecordedRequest& request = requests[printed];
        std::cout << "demo-resources-server: " << request.method << " " << request.uri;
        if (request.headers.has("Range"))
            std::cout << " (Range: " << request.headers.get("Range") << ")";
        // std::endl flushes, so a process reading the pipe sees each request line as soon as it is
        // printed.
        std::cout << std::endl;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Exit codes: 2 for bad options, 1 for an unreadable installer or port file, 0 after a stop
    // signal.
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options)
        return 2;
    const std::uint64_t size = UpdateManager::GetFileSize(options->installer);
    const std::string checksum = UpdateManager::ComputeFileMd5(options->installer);
    // An installer file of zero bytes is also refused here, as if it could not be read.
    if (size == 0 || checksum.empty())
    {
        std::cerr << "demo-resources-server: cannot read the installer " << options->installer
                  << "\n";
        return 1;
    }

    // Blocked before the server's threads start, so that they inherit the mask and only the
    // wait below takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    // SIGHUP is in the set too, so a closed terminal also ends the wait loop below.
    for (const int stopSignal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, stopSignal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Ignored so that a client disconnecting mid-transfer does not end the process when it writes
    // to a closed socket.
    std::signal(SIGPIPE, SIG_IGN);

    Testing::TestHttpServer server;
    const std::string installerUrl =
        server.Url("/downloads/" + options->sku + "-" + options->version + "-setup");
    Testing::RouteOptions transfer;
    transfer.bytesPerSecond = options->bytesPerSecond;
    server.AddFileFromDisk(installerUrl.substr(server.BaseUrl().size()), options->installer,
                           transfer);
    // Served at the path the update manager builds for this SKU, platform "windows" and "latest".
    // Any other SKU's path gets no answer.
    server.AddAnswer(UpdateManager::BuildResourcesPath(options->sku, "windows", "latest"), 200,
                     ReleaseAnswer(*options, server.BaseUrl(), installerUrl, size, checksum),
                     "application/json");

    std::cout << "demo-resources-server: listening on 127.0.0.1:" << server.Port() << "\n"
              << "demo-resources-server: release " << options->version << " of " << options->sku
              << " at " << installerUrl << " (" << size << " bytes, MD5 " << checksum << ")";
    if (options->bytesPerSecond != 0)
        std::cout << ", sent at " << options->bytesPerSecond << " bytes a second";
    std::cout << std::endl;
    // The port file is written only after the listening line is printed. Its appearance is what
    // DemoServer in the tests waits for.
    if (!options->portFile.empty() && !WritePortFile(options->portFile, server.Port()))
    {
        std::cerr << "demo-resources-server: cannot write " << options->portFile << "\n";
        return 1;
    }

    std::size_t printed = 0;
    // 100 ms: the longest a new request waits before it is printed.
    const timespec pollInterval{0, 100'000'000};
    for (;;)
    {
        // Returns the signal number, or -1 on timeout or interruption. Requests are printed before
        // the break, so those that arrived just before the stop still appear.
        const int received = sigtimedwait(&stopSignals, nullptr, &pollInterval);
        PrintNewRequests(server, printed);
        if (received > 0)
            break;
    }
    std::cout << "demo-resources-server: stopped" << std::endl;
    return 0;
}
