#include "UpdateManager/FileChecks.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <vector>

namespace Velmora::UpdateManager
{
namespace
{
constexpr std::size_t BlockSize = 8192;
constexpr std::size_t StreamBufferSize = 64 * 1024;
} // namespace

std::uint64_t GetFileSize(boost::filesystem::path file)
{
    boost::system::error_code error;
    const boost::uintmax_t size = boost::filesystem::file_size(file, error);
    // file_size reports a missing file, a folder and anything else that is no regular file
    // as an error.
    return error ? 0 : static_cast<std::uint64_t>(size);
}

std::string ComputeFileMd5(boost::filesystem::path file)
{
    boost::system::error_code error;
    // Reading a folder or a pipe gives no digest (and a pipe could block forever).
    if (!boost::filesystem::is_regular_file(file, error) || error)
        return {};
    try
    {
        // The stream reads ahead in larger pieces; the digest still takes 8192-byte blocks.
        std::vector<char> streamBuffer(StreamBufferSize);
        boost::filesystem::ifstream stream;
        stream.rdbuf()->pubsetbuf(streamBuffer.data(),
                                  static_cast<std::streamsize>(streamBuffer.size()));
        stream.open(file, std::ios::in | std::ios::binary);
        if (!stream)
            return {};
        Poco::Crypto::DigestEngine engine("MD5");
        std::vector<char> block(BlockSize);
        while (stream)
        {
            stream.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::streamsize count = stream.gcount();
            if (count > 0)
                engine.update(block.data(), static_cast<std::size_t>(count));
        }
        // A short read ends the loop with eof alone; anything else is a read error.
        if (stream.bad() || !stream.eof())
            return {};
        return Poco::DigestEngine::digestToHex(engine.digest());
    }
    catch (const std::exception&)
    {
        // Out of memory, or OpenSSL without MD5.
        return {};
    }
}

bool DigestsMatch(const std::string& first, const std::string& second)
{
    return !first.empty() && boost::algorithm::iequals(first, second);
}

bool HasPlainFileName(const boost::filesystem::path& file)
{
    if (!file.has_relative_path())
        return false;
    const boost::filesystem::path name = file.filename();
    return !name.empty() && name != "." && name != "..";
}

} // namespace Velmora::UpdateManager
