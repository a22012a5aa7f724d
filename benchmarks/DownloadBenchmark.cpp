// Downloads and verifies a large file from a local server through the download driver, then
// does the same with curl followed by md5sum, and prints both times.
//
//   DownloadBenchmark [MiB]     (default 256; needs curl and md5sum on the PATH)

#include "TestSupport/TestHttpServer.h"
#include "UpdateManager/DownloaderBackgrounder.h"

#include <Poco/MD5Engine.h>
#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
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
    std::ofstream file(path.string(), std::ios::binary);
    Poco::MD5Engine md5;
    for (std::uint64_t offset = 0; offset < size; offset += MiB)
    {
        const std::string block = TestHttpServer::GeneratedBytes(
            3, offset, static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - offset)));
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
        md5.update(block);
    }
    return Poco::DigestEngine::digestToHex(md5.digest());
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double TimeDriver(const std::string& url, const fs::path& target, const std::string& md5,
                  std::uint64_t size)
{
    fs::remove(target);
    DownloaderBackgrounder driver("Benchmark");
    const Clock::time_point start = Clock::now();
    driver.Start({url, target.string(), md5, static_cast<std::int64_t>(size), 0});
    while (!driver.IsFinished())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = Seconds(Clock::now() - start);
    if (driver.GetState() != Velmora::UpdateManager::DownloaderStateCode::Verified)
        throw std::runtime_error("the driver did not verify the download");
    return elapsed;
}

double TimeCurl(const std::string& url, const fs::path& target, const std::string& md5)
{
    fs::remove(target);
    const std::string command = "curl --silent --fail -o '" + target.string() + "' '" + url +
                                "' && md5sum '" + target.string() + "'";
    const Clock::time_point start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run curl");
    std::array<char, 256> line{};
    const bool read = std::fgets(line.data(), line.size(), pipe) != nullptr;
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
        const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 256) * MiB;
        const fs::path folder = fs::temp_directory_path() / fs::unique_path("download-bench-%%%%");
        fs::create_directories(folder);
        const std::string md5 = WriteSource(folder / "source.bin", size);

        TestHttpServer server;
        server.AddFileFromDisk("/installer.bin", (folder / "source.bin").string());
        const std::string url = server.Url("/installer.bin");

        std::vector<double> driver;
        std::vector<double> curl;
        const long rssBefore = PeakRssKiB();
        for (int round = 0; round < Rounds; ++round)
        {
            driver.push_back(TimeDriver(url, folder / "driver.bin", md5, size));
            curl.push_back(TimeCurl(url, folder / "curl.bin", md5));
        }
        const long rssAfter = PeakRssKiB();
        fs::remove_all(folder);

        const double driverTime = Median(driver);
        const double curlTime = Median(curl);
        const double mib = static_cast<double>(size) / MiB;
        std::printf("file: %.0f MiB, median of %d rounds\n", mib, Rounds);
        std::printf("driver download + verify: %.3f s (%.0f MiB/s)\n", driverTime,
                    mib / driverTime);
        std::printf("curl -o + md5sum:         %.3f s (%.0f MiB/s)\n", curlTime, mib / curlTime);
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
