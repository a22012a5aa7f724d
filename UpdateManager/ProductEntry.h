#pragma once

#include "UpdateManager/Download/DownloaderBackgrounder.h"
#include "UpdateManager/Install/Installer.h"
#include "UpdateManager/Releases/ProductData.h"

#include <memory>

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

    ProductData data;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
};

} // namespace Velmora::UpdateManager
