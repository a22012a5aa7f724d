#pragma once

#include "UpdateManager/Download/DownloaderBackgrounder.h"
#include "UpdateManager/Install/Installer.h"
#include "UpdateManager/Releases/ProductData.h"

#include <memory>
#include <string>

namespace Velmora::UpdateManager
{

// The update manager's record of one product. Copies share the download driver; the last
// share destroys it, which stops its job and joins its worker thread.
struct ProductEntry
{
    // No download driver, and an installer at status Error.
    ProductEntry() = default;
    // Creates the product's download driver, and with it the product's worker thread.
    explicit ProductEntry(const ProductData& description);

    // The latest release heard of; a failed query empties it.
    ProductData data;
    Installer installer;
    // The digest of the release that the installer's file belongs to, with the installer's URL:
    // set when a download job starts or the installer takes a release's URL, and for a file
    // found on disk the first release's. A refresh compares the new release with these.
    std::string fileChecksum;
    std::shared_ptr<DownloaderBackgrounder> downloader;
};

} // namespace Velmora::UpdateManager
