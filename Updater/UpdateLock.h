#pragma once

#include "Platform/Platform.h"

#include <string>

namespace Velmora::Updater
{

// Finds the Downloads folder, makes it when missing (with its missing parents: a new account
// has none yet), and takes its lock for sku without waiting: two updaters in one Downloads
// folder would delete each other's files by path, whatever products they update.
// False, with the line to print in problem, when the folder cannot be used or made, another
// updater holds the lock, or it cannot be taken.
bool TakeUpdateLock(const std::string& sku, Platform::ProcessLock& lock, std::string& problem);

} // namespace Velmora::Updater
