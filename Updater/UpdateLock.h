#pragma once

#include "Platform/Platform.h"

#include <string>

namespace Velmora::Updater
{

// The name of the lock for sku with the Downloads folder at downloads: the MD5 digest of both,
// in hexadecimal. Two spellings of one existing folder give one name.
std::string UpdateLockName(const std::string& sku, const std::string& downloads);

// Takes the lock for sku and the Downloads folder in use, without waiting: two updaters of one
// product in one Downloads folder would delete each other's files by path. False, with the line
// to print in problem, when another updater holds it or it cannot be taken.
bool TakeUpdateLock(const std::string& sku, Platform::ProcessLock& lock, std::string& problem);

} // namespace Velmora::Updater
