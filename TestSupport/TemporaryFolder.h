#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <string>

namespace Velmora::Testing
{

// A fresh, uniquely named folder under the system temporary folder (TMPDIR, else /tmp),
// removed with everything in it on destruction.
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

// Makes an existing folder one in which nothing can be created or deleted, even by root
// (through the immutable flag), until destruction. Works() tells whether that took.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(boost::filesystem::path readOnly);
    ~ReadOnlyFolder();

    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool Works() const;

private:
    bool SetImmutable(bool on) const;

    boost::filesystem::path folder;
    bool immutable = false;
};

// A folder of its own small file system (a tmpfs of the given size), so that writes run out of
// space. Mounting needs root; Works() tells whether it took.
class FullFileSystem
{
public:
    explicit FullFileSystem(std::size_t bytes);
    ~FullFileSystem();

    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool Works() const { return mounted; }
    const boost::filesystem::path& Path() const { return mountPoint.Path(); }

private:
    TemporaryFolder mountPoint;
    bool mounted = false;
};

// Replaces the file's content with bytes, unchanged.
void WriteFile(const boost::filesystem::path& file, const std::string& bytes);

// The file's whole content, unchanged; empty when it cannot be read.
std::string ReadFile(const boost::filesystem::path& file);

// Copies the file from to to, with its permissions, replacing to; throws when it cannot. Works
// across file systems, which Boost 1.74's file copy does not: tests copy programs from the
// build tree into the temporary folder.
void CopyFile(const boost::filesystem::path& from, const boost::filesystem::path& to);

// Runs call on a thread of its own while nobody else has the pipe at fifo open, and tells
// whether it returned within a few seconds. A call still blocked on the pipe by then is let go
// (a writer is given a reader, a reader an end of file), so that the test fails, not hangs.
bool ReturnsWithoutBlockingOn(const boost::filesystem::path& fifo,
                              const std::function<void()>& call);

} // namespace Velmora::Testing
