#pragma once

#include "Platform/Platform.h"

#include <string>

// Full path of the module whose code contains this function (the updater's program file).
// Empty when the system cannot tell; at most 259 bytes.
std::string GetCurrentModulePath();

// A known folder as a narrow path of at most 259 bytes. False, with path unchanged, when the
// folder is not defined or its path cannot be given exactly.
bool GetKnownFolderPath(const Velmora::Platform::KnownFolder& folder, std::string& path);
