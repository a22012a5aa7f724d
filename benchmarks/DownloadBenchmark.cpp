// Downloads and verifies a large file from a local server through the download driver, then
// does the same with curl followed by md5sum, and prints both times.
//
//   DownloadBenchmark [MiB]     (default 256; needs curl and md5sum on the PATH)
//
// The file is served by nginx (/usr/sbin/nginx, or NGINX), started as the current user on a
// free loopback port with its configuration, pid and logs in the benchmark's temporary
// folder; without nginx the test suite's in-process server is used, which is slower than
// either client.

#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/Download/DownloaderBackgrounder.h"

#include <Poco/MD5Engine.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <vector>

using Velmora::Testing::TestHttpServer;
using Velmora::UpdateManager::DownloaderBackgrounder;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr std::size_t MiB = 1024 * 1024;
constexpr int Rounds = 5;

// Writes size bytes of generated data and returns their MD5 digest.
std::string WriteSource(const fs::path& path, std::uint64_t size)
{
    // The same generated blocks go to the file and to the digest, so the returned MD5 is exactly
    // that of the file the servers will hand out.
    std::ofstream file(path.string(), std::ios::binary);
    Poco::MD5Engine md5;
    // The data is written one MiB at a time with a short last block: for 2.5 MiB the blocks are 1,
    // 1 and 0.5 MiB, the last clamped by size - offset; a size of 0 writes an empty file.
    for (std::uint64_t offset = 0; offset < size; offset += MiB)
    {
        const std::string block = TestHttpServer::GeneratedBytes(
            3, offset, static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - offset)));
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
        md5.update(block);
    }
    // This hex digest is later given to the driver to verify against and compared with the start
    // of md5sum's output line.
    return Poco::DigestEngine::digestToHex(md5.digest());
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // With Rounds = 5 the sorted index 5 / 2 = 2 is the exact middle; an even count would give the
    // upper of the two middle values, and the vector must not be empty.
    return values[values.size() / 2];
}

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak over the whole process lifetime, so a later reading can only stay
    // equal or grow.
    return usage.ru_maxrss;
}

// nginx serving one folder on 127.0.0.1; stopped when destroyed.
class NginxServer
{
public:
    NginxServer(const fs::path& root, const fs::path& work) : workFolder(work)
    {
        const char* configured = std::getenv("NGINX");
        const std::string program = configured != nullptr ? configured : "/usr/sbin/nginx";
        // Without the program, started stays false and main falls back to the in-process server.
        if (!fs::exists(program))
            return;
        fs::create_directories(work / "temp");
        // Port 0 in FreePort lets the operating system choose an unused loopback port, which the
        // probe socket releases on return.
        port = FreePort();
        std::ofstream config((work / "nginx.conf").string());
        const std::string w = work.string();
        // daemon on makes the launching command return once nginx has backgrounded itself; the pid
        // file, error log and temp folder are placed in the work folder so nothing is written to
        // nginx's default locations.
        config << "daemon on;\nworker_processes 1;\npid " << w << "/nginx.pid;\n"
               << "error_log " << w << "/error.log;\n"
               << "events { worker_connections 64; }\n"
               << "http {\n  access_log off;\n  sendfile on;\n"
               << "  client_body_temp_path " << w << "/temp;\n"
               << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
               << ";\n  }\n}\n";
        config.close();
        // The command is kept so the destructor can send -s quit to the same prefix and
        // configuration.
        command =
            "'" + program + "' -p '" + w + "' -c '" + w + "/nginx.conf' -e '" + w + "/error.log'";
        // Startup counts only if the command exits with 0 and the port then accepts a connection.
        started = std::system((command + " 2>>'" + w + "/error.log'").c_str()) == 0 && Accepts();
    }

    ~NginxServer()
    {
        // A server that never started, or whose quit command fails, is left without waiting.
        if (!started || std::system((command + " -s quit 2>/dev/null").c_str()) != 0)
            return;
        // Quitting is asked for; the master removes its pid file when it has ended.
        for (int attempt = 0; attempt < 100 && fs::exists(workFolder / "nginx.pid"); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Copies are deleted so that only one object ever sends the quit command.
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool Started() const { return started; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

private:
    static std::uint16_t FreePort()
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        return probe.address().port();
    }

    bool Accepts() const
    {
        // The port is polled up to 100 times, 20 ms apart, about two seconds in all; the probe
        // socket closes as it leaves scope.
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            try
            {
                Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
                return true;
            }
            catch (const std::exception&)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    fs::path workFolder;
    std::string command;
    std::uint16_t port = 0;
    bool started = false;
};

double TimeDriver(const std::string& url, const fs::path& target, const std::string& md5,
                  std::uint64_t size)
{
    // Each round starts with no file at the target.
    fs::remove(target);
    DownloaderBackgrounder driver("Benchmark");
    // The timed span runs from Start until the driver reports it is finished, so it includes the
    // driver's own verification; polling every 200 µs bounds the added delay.
    const Clock::time_point start = Clock::now();
    driver.Start({url, target.string(), md5, static_cast<std::int64_t>(size), 0});
    while (!driver.IsFinished())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = Seconds(Clock::now() - start);
    // A failed verification throws, and main's handler ends the whole run with status 1.
    if (driver.GetState() != Velmora::UpdateManager::DownloaderStateCode::Verified)
        throw std::runtime_error("the driver did not verify the download");
    return elapsed;
}

double TimeCurl(const std::string& url, const fs::path& target, const std::string& md5)
{
    fs::remove(target);
    // --fail gives a nonzero exit on HTTP errors, and && runs md5sum only after curl succeeds.
    const std::string command = "curl --silent --fail -o '" + target.string() + "' '" + url +
                                "' && md5sum '" + target.string() + "'";
    const Clock::time_point start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run curl");
    std::array<char, 256> line{};
    // md5sum prints the digest followed by the file name, so only the first md5.size() characters
    // of its line are compared.
    const bool read = std::fgets(line.data(), line.size(), pipe) != nullptr;
    // pclose waits for the shell, so the elapsed time covers both the download and the hashing.
    const int status = pclose(pipe);
    const double elapsed = Seconds(Clock::now() - start);
    if (!read || status != 0 || std::string(line.data()).compare(0, md5.size(), md5) != 0)
        throw std::runtime_error("curl and md5sum did not give the file's digest");
    return elapsed;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        // The argument counts MiB, so "64" gives 67108864 bytes; a non-numeric argument makes
        // stoull throw into the handler below.
        const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 256) * MiB;
        // Each % in the pattern is replaced by a random hex digit, giving a fresh folder per run.
        const fs::path folder = fs::temp_directory_path() / fs::unique_path("download-bench-%%%%");
        fs::create_directories(folder);
        const std::string md5 = WriteSource(folder / "source.bin", size);

        // nginx may run as another user: it serves from a folder of its own.
        fs::create_directories(folder / "www");
        fs::rename(folder / "source.bin", folder / "www" / "installer.bin");
        std::string url;
        // The server is held by pointer so that reset can stop it before the folder holding its
        // pid file and logs is removed.
        auto nginx = std::make_unique<NginxServer>(folder / "www", folder / "nginx");
        // The in-process server is built only when nginx did not start.
        std::optional<TestHttpServer> fallback;
        if (nginx->Started())
        {
            url = nginx->Url("/installer.bin");
            std::printf("server: nginx\n");
        }
        else
        {
            fallback.emplace();
            fallback->AddFileFromDisk("/installer.bin",
                                      (folder / "www" / "installer.bin").string());
            url = fallback->Url("/installer.bin");
            std::printf("server: in-process test server (nginx did not start)\n");
        }

        std::vector<double> driver;
        std::vector<double> curl;
        const long rssBefore = PeakRssKiB();
        // Driver and curl rounds alternate, so both clients run under similar cache and system
        // conditions.
        for (int round = 0; round < Rounds; ++round)
        {
            driver.push_back(TimeDriver(url, folder / "driver.bin", md5, size));
            curl.push_back(TimeCurl(url, folder / "curl.bin", md5));
        }
        const long rssAfter = PeakRssKiB();
        nginx.reset();
        fallback.reset();
        fs::remove_all(folder);

        const double driverTime = Median(driver);
        const double curlTime = Median(curl);
        // Throughput is the file size in MiB divided by the median time.
        const double mib = static_cast<double>(size) / MiB;
        std::printf("file: %.0f MiB, median of %d rounds\n", mib, Rounds);
        std::printf("driver download + verify: %.3f s (%.0f MiB/s)\n", driverTime,
                    mib / driverTime);
        std::printf("curl -o + md5sum:         %.3f s (%.0f MiB/s)\n", curlTime, mib / curlTime);
        // A ratio above 1 means the driver took longer than curl with md5sum.
        std::printf("driver / curl time ratio: %.2f\n", driverTime / curlTime);
        std::printf("peak RSS: %ld KiB before the downloads, %ld KiB after\n", rssBefore, rssAfter);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "DownloadBenchmark: " << error.what() << std::endl;
        return 1;
    }
}
