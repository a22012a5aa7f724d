#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// Size in bytes of the regular file at file; 0 when it is missing, is no regular file or
// cannot be examined. Never throws.
std::uint64_t GetFileSize(boost::filesystem::path file);

// MD5 digest of the file's content as 32 lower-case hexadecimal digits, read in 8192-byte
// blocks. Empty when the file is missing, is no regular file, or cannot be read to its end,
// so that a failure never passes for a digest. Never throws.
std::string ComputeFileMd5(boost::filesystem::path file);

// Whether two hexadecimal digests are the same, without regard to case. An empty digest
// matches nothing.
bool DigestsMatch(const std::string& first, const std::string& second);

// Whether file ends in a name that can be a file: not empty, "." or "..", and not a bare
// root. A path like "Downloads/" (from a URL whose last segment is empty) names a folder.
bool HasPlainFileName(const boost::filesystem::path& file);

} // namespace Velmora::UpdateManager
