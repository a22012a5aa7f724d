#pragma once

#include "Platform/Platform.h"

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::UpdateManager
{

// Size in bytes of the regular file at file; 0 when it is missing, is no regular file or
// cannot be examined. Never throws.
std::uint64_t GetFileSize(boost::filesystem::path file);

// MD5 digest of the file's content as 32 lower-case hexadecimal digits. Empty when the file
// is missing, is no regular file, or cannot be read to its end, so that a failure never passes
// for a digest. Never throws.
std::string ComputeFileMd5(boost::filesystem::path file);
// The same, and the identity of the file that was read when it proves that the digest is the
// file's for as long as the identity stays the same (Platform::ReadWholeFile); otherwise, and
// when there is no digest, proof is left empty.
std::string ComputeFileMd5(boost::filesystem::path file,
                           std::optional<Platform::FileIdentity>& proof);
// The same for the open file, read from its start.
std::string ComputeFileMd5(const Platform::FileHandle& file);

// Whether two hexadecimal digests are the same, without regard to case. An empty digest
// matches nothing.
bool DigestsMatch(const std::string& first, const std::string& second);

// Whether file ends in a name that can be a file: not empty, "." or "..", and not a bare
// root. A path like "Downloads/" (from a URL whose last segment is empty) names a folder.
bool HasPlainFileName(const boost::filesystem::path& file);

} // namespace Velmora::UpdateManager
