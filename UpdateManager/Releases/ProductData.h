#pragma once

// Releases: a product's latest release as the resources server describes it, read by
// ProductDescriptionFactory into a ProductData record, and the product status codes. Hands the
// release (its version, supported Windows, installer URL, size and digest) to the manager,
// which gives the download and install stages what they need of it.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager
{

// A product's state; kept in its Installer. Any value outside the codes below is unknown.
using ProductStatus = int;

namespace ProductStatusCode
{
constexpr ProductStatus Unknown = 0;            // the latest version is unknown
constexpr ProductStatus UpToDate = 1;           // the local version is not older than the latest
constexpr ProductStatus UpdateNeeded = 2;       // newer release, no installer file on disk
constexpr ProductStatus DownloadInProgress = 3; // a job was handed to the download driver
constexpr ProductStatus DownloadPaused = 4;     // unconfirmed file on disk, or download stopped
constexpr ProductStatus DownloadError = 5;      // the download or its verification failed
constexpr ProductStatus InstallerAvailable = 6; // complete, confirmed by its ".confirm" file
constexpr ProductStatus InstallerStart = 7;     // install requested, waits for the next update
constexpr ProductStatus InstallInProgress = 8;  // handed to the install thread
constexpr ProductStatus InstallComplete = 9;    // the installer ended with exit code 0
constexpr ProductStatus OsNotSupported = 10;    // update needed, but not for this Windows
constexpr ProductStatus Error = 11;             // the installer failed or did not start
} // namespace ProductStatusCode

// The display text of a status; "<error state unknown>" for values outside 0 to 11.
std::string ProductStatusToString(ProductStatus status);

// What is known of one product: its local version and its latest release.
struct ProductData
{
    std::string localVersion; // "not_installed" when the product was not found locally
    std::string name;
    std::string sku;
    std::string latestVersion; // empty when no release description was obtained
    std::string url;           // the latest installer's download URL
    std::string productPage;
    std::string platformMinVersion; // dot-separated; empty means no lower bound
    std::string platformMaxVersion; // dot-separated; empty means no upper bound
    std::string platformDisplayVersion;
    std::uint64_t size = 0; // expected installer size in bytes; 0 when not given
    std::string checksum;   // expected MD5 as hexadecimal text; empty when not given

    // Whether the running Windows lies within platformMinVersion and platformMaxVersion,
    // each compared as major.minor.servicepack. A bound that cannot be read gives false.
    bool IsOsSupported() const;
};

} // namespace Velmora::UpdateManager
