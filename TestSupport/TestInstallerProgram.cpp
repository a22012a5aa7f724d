// A real program that tests run as an installer (or as a relaunched product).
//
// Copy it to the file name the test needs (TestSupport/TestInstaller.h does that); it knows
// its own file through /proc/self/exe and keeps its files beside it:
//   <program>.fds       written on every run, first: each descriptor open when it started, one
//                       per line as "N target" (what /proc/self/fd/N names)
//   <program>.argv      written on every run: each argument it received, argv[0] first, one
//                       per line
//   <program>.control   read if present, whitespace-separated commands, in any order:
//                         exit N     end with exit code N (default 0)
//                         signal N   end by raising signal N instead of exiting
//                         sleep MS   wait MS milliseconds before ending
//                         hold MS    then wait until <program>.go exists, MS milliseconds
//                                    at the most
//                         unreleased N  end with exit code N when the hold ran out
//   <program>.done      written just before it ends, after the wait
// A symbolic link to it records beside its target, not beside the link: copy it instead.

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The descriptors open now, but for the one that lists them.
std::vector<std::string> OpenDescriptors()
{
    std::vector<std::string> lines;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return lines;
    const std::string listing = std::to_string(dirfd(folder));
    while (const dirent* entry = readdir(folder))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == listing)
            continue;
        char target[4096];
        const ssize_t length = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        lines.push_back(name + " " + std::string(target, length > 0 ? length : 0));
    }
    closedir(folder);
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return 120;
    const std::string base = self.string();

    const std::vector<std::string> descriptors = OpenDescriptors();
    {
        std::ofstream record(base + ".fds", std::ios::binary | std::ios::trunc);
        for (const std::string& line : descriptors)
            record << line << '\n';
        if (!record)
            return 121;
    }
    {
        std::ofstream record(base + ".argv", std::ios::binary | std::ios::trunc);
        for (int index = 0; index < argc; ++index)
            record << argv[index] << '\n';
        if (!record)
            return 121;
    }

    int exitCode = 0;
    int signal = 0;
    long sleepMs = 0;
    long holdMs = 0;
    int unreleasedExitCode = -1;
    std::ifstream control(base + ".control");
    std::string command;
    while (control >> command)
    {
        long value = 0;
        if (!(control >> value))
            return 122;
        if (command == "exit")
            exitCode = static_cast<int>(value);
        else if (command == "signal")
            signal = static_cast<int>(value);
        else if (command == "sleep")
            sleepMs = value;
        else if (command == "hold")
            holdMs = value;
        else if (command == "unreleased")
            unreleasedExitCode = static_cast<int>(value);
        else
            return 122;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    const auto holdEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (std::chrono::steady_clock::now() < holdEnds &&
           !std::filesystem::exists(base + ".go", error))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (holdMs > 0 && unreleasedExitCode != -1 && !std::filesystem::exists(base + ".go", error))
        exitCode = unreleasedExitCode;
    std::ofstream(base + ".done").put('\n');
    if (signal != 0)
        std::raise(signal);
    return exitCode;
}
