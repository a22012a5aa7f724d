#pragma once

#include <boost/filesystem/path.hpp>
#include <map>
#include <string>
#include <vector>

namespace Velmora::Testing
{

// The test installer program (TestInstallerProgram.cpp): records the arguments it received
// and ends as its control file tells it.
boost::filesystem::path TestInstallerProgram();

// Copies the test installer program to file, executable, with control as its control file
// ("exit 3", "signal 9", "sleep 200"; empty: none, so it exits with 0). Make the copies before
// another thread starts processes: a child started while a copy is open for writing keeps it
// open, and the copy then cannot be run ("text file busy").
void CopyTestInstaller(const boost::filesystem::path& file, const std::string& control = {});

// The arguments that the copy at file received on its last run, argv[0] first; empty when it
// has not run.
std::vector<std::string> RecordedArguments(const boost::filesystem::path& file);

// The descriptors that the copy at file held when its last run started, each with what it
// names ("/dev/null", "socket:[...]"); empty when it has not run.
std::map<int, std::string> RecordedDescriptors(const boost::filesystem::path& file);

// Whether the copy at file has come to its end on its last run.
bool TestInstallerFinished(const boost::filesystem::path& file);

} // namespace Velmora::Testing
