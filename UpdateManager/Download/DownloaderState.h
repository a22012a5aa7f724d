#pragma once

namespace Velmora::UpdateManager
{

// What a product's download driver is doing, as its atomic state holds it.
using DownloaderState = int;

namespace DownloaderStateCode
{
constexpr DownloaderState Idle = 0;     // no job, or a job queued that has not started
constexpr DownloaderState Running = 1;  // a download job is running
constexpr DownloaderState Stopped = 2;  // ended early; the partial file is kept for a resume
constexpr DownloaderState Unused = 3;   // never set; readers treat it like Stopped
constexpr DownloaderState Verified = 4; // downloaded, size and digest checked
constexpr DownloaderState Failed = 5;   // refused, broken, wrong size or digest, or an error
} // namespace DownloaderStateCode

} // namespace Velmora::UpdateManager
