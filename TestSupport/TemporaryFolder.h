#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace Velmora::Testing
{

// A fresh, uniquely named folder under the system temporary folder, removed with everything
// in it on destruction.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const boost::filesystem::path& Path() const { return path; }

private:
    boost::filesystem::path path;
};

// Replaces the file's content with bytes, unchanged.
void WriteFile(const boost::filesystem::path& file, const std::string& bytes);

// The file's whole content, unchanged; empty when it cannot be read.
std::string ReadFile(const boost::filesystem::path& file);

} // namespace Velmora::Testing
