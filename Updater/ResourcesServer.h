#pragma once

#include <string>

namespace Velmora::Updater
{

// The resources server the updater asks, as host[:port] without scheme:
// UPDATER_RESOURCES_SERVER when it is set and not empty, else the default built into the
// program. False, with the reason in error, when the value is not a host with an optional
// port.
bool GetResourcesServer(std::string& server, std::string& error);

// The built-in default, chosen when the program is built.
const char* DefaultResourcesServer();

} // namespace Velmora::Updater
