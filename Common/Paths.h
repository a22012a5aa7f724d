#pragma once

#include "Platform/Platform.h"

#include <string>

// Full path of the module whose code contains this function (the updater's program file).
// Empty when the system cannot tell; at most 259 bytes.
std::string GetCurrentModulePath();

// A known folder as a narrow path of at most 259 bytes. False, with path unchanged, when the
// folder is not defined or its path cannot be given exactly; problem, when given, then says
// why, naming the folder ("the Downloads folder's path "..." is not valid UTF-8").
bool GetKnownFolderPath(const Velmora::Platform::KnownFolder& folder, std::string& path,
                        std::string* problem = nullptr);

// The Downloads folder, where installers go: an absolute path (GetKnownFolderPath). False, with
// path unchanged and why in problem, when there is none.
bool GetDownloadsFolder(std::string& path, std::string& problem);
