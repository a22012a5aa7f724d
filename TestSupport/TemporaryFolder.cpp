#include "TestSupport/TemporaryFolder.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <sstream>

namespace fs = boost::filesystem;

namespace Velmora::Testing
{

TemporaryFolder::TemporaryFolder()
    : path(fs::temp_directory_path() / fs::unique_path("updater-test-%%%%-%%%%-%%%%-%%%%"))
{
    fs::create_directories(path);
}

TemporaryFolder::~TemporaryFolder()
{
    // A destructor must not throw; what cannot be removed is left behind.
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
}

void WriteFile(const fs::path& file, const std::string& bytes)
{
    fs::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << bytes;
}

std::string ReadFile(const fs::path& file)
{
    fs::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

} // namespace Velmora::Testing
