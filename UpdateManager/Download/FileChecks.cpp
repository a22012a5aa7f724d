#include "UpdateManager/Download/FileChecks.h"

#include <Poco/Crypto/DigestEngine.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>

namespace Velmora::UpdateManager
{
namespace
{
constexpr std::size_t BlockSize = 64 * 1024;

// Empty when the file cannot be read to its end (a folder or a pipe is not read at all). The
// file is a path or an open file.
template <typename File>
std::string Md5Of(const File& file, std::optional<Platform::FileIdentity>* proof)
{
    try
    {
        Poco::Crypto::DigestEngine engine("MD5");
        int errorCode = 0;
        if (!Platform::ReadWholeFile(
                file, BlockSize,
                [&engine](const char* data, std::size_t size) { engine.update(data, size); }, proof,
                errorCode))
            return {};
        return Poco::DigestEngine::digestToHex(engine.digest());
    }
    catch (const std::exception&)
    {
        // Out of memory, or OpenSSL without MD5.
        return {};
    }
}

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
    return Md5Of(file.string(), nullptr);
}

std::string ComputeFileMd5(boost::filesystem::path file,
                           std::optional<Platform::FileIdentity>& proof)
{
    std::string digest = Md5Of(file.string(), &proof);
    if (digest.empty())
        proof.reset();
    return digest;
}

std::string ComputeFileMd5(const Platform::FileHandle& file)
{
    return Md5Of(file, nullptr);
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
