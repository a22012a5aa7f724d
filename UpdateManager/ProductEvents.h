#pragma once

#include <string>
#include <utility>

namespace Velmora::UpdateManager
{

// A product's record or status changed.
struct ProductChangedEvent
{
    explicit ProductChangedEvent(std::string productSku) : sku(std::move(productSku)) {}

    std::string sku;
};

// Download progress of one product: the driver's fraction from 0 to 1 while it runs, and
// 100.0 with done set in the one event that reports a verified download.
struct DownloadProgressEvent
{
    explicit DownloadProgressEvent(std::string productSku) : sku(std::move(productSku)) {}

    std::string sku;
    double progress = 0.0;
    bool done = false;
};

// The product table was refreshed, whether or not the refresh found anything.
struct ProductListChangedEvent
{
};

} // namespace Velmora::UpdateManager
