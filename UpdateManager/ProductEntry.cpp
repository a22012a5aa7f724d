/*
 * Builds a product record from a release: its digest copied to fileChecksum, its download driver
 * created.
 */
#include "UpdateManager/ProductEntry.h"

namespace Velmora::UpdateManager
{

ProductEntry::ProductEntry(const ProductData& description)
    : data(description), fileChecksum(description.checksum),
      downloader(std::make_shared<DownloaderBackgrounder>(description.name))
{
}

} // namespace Velmora::UpdateManager
