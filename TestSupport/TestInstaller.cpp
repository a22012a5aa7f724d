#include "TestSupport/TestInstaller.h"

#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/operations.hpp>
#include <sstream>

namespace Velmora::Testing
{
namespace
{

boost::filesystem::path Sidecar(const boost::filesystem::path& file, const char* extension)
{
    boost::filesystem::path sidecar = file;
    sidecar += extension;
    return sidecar;
}

} // namespace

boost::filesystem::path TestInstallerProgram()
{
    return UPDATER_TEST_INSTALLER_PATH;
}

void CopyTestInstaller(const boost::filesystem::path& file, const std::string& control)
{
    CopyFile(TestInstallerProgram(), file);
    boost::filesystem::remove(Sidecar(file, ".argv"));
    boost::filesystem::remove(Sidecar(file, ".fds"));
    boost::filesystem::remove(Sidecar(file, ".done"));
    boost::filesystem::remove(Sidecar(file, ".control"));
    if (!control.empty())
        WriteFile(Sidecar(file, ".control"), control);
}

std::vector<std::string> RecordedArguments(const boost::filesystem::path& file)
{
    std::istringstream record(ReadFile(Sidecar(file, ".argv")));
    std::vector<std::string> arguments;
    for (std::string line; std::getline(record, line);)
        arguments.push_back(line);
    return arguments;
}

std::map<int, std::string> RecordedDescriptors(const boost::filesystem::path& file)
{
    std::istringstream record(ReadFile(Sidecar(file, ".fds")));
    std::map<int, std::string> descriptors;
    int descriptor = -1;
    for (std::string target; record >> descriptor && std::getline(record >> std::ws, target);)
        descriptors[descriptor] = target;
    return descriptors;
}

bool TestInstallerFinished(const boost::filesystem::path& file)
{
    return boost::filesystem::exists(Sidecar(file, ".done"));
}

} // namespace Velmora::Testing
