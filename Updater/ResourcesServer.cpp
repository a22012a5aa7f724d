/*
 * Picks the resources server from the environment, or else from the built-in default, and checks
 * it with IsHostAndPort before handing it out. A failure reports which of the two sources gave the
 * bad value.
 */
#include "Updater/ResourcesServer.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <cstdlib>

#ifndef UPDATER_DEFAULT_RESOURCES_SERVER
#error "UPDATER_DEFAULT_RESOURCES_SERVER must name the built-in resources server"
#endif

namespace Velmora::Updater
{
namespace
{

bool IsHostAndPort(const std::string& value)
{
    // Schemes, paths, queries, user info and whitespace are refused before parsing.
    if (value.empty() || value.find("://") != std::string::npos ||
        value.find_first_of("/?#@ \t\r\n") != std::string::npos)
        return false;
    try
    {
        const Poco::URI uri("http://" + value);
        // A colon means a port unless the value ends in ']', as "[::1]" does. So "[::1]:80" needs
        // a non-zero port, and "host:0" is refused.
        const bool portGiven = value.find(':') != std::string::npos && value.back() != ']';
        return !uri.getHost().empty() && (!portGiven || uri.getSpecifiedPort() != 0);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

const char* DefaultResourcesServer()
{
    return UPDATER_DEFAULT_RESOURCES_SERVER;
}

bool GetResourcesServer(std::string& server, std::string& error)
{
    const char* configured = std::getenv("UPDATER_RESOURCES_SERVER");
    const bool fromEnvironment = configured != nullptr && *configured != '\0';
    const std::string value = fromEnvironment ? configured : DefaultResourcesServer();
    if (!IsHostAndPort(value))
    {
        error = std::string(fromEnvironment ? "UPDATER_RESOURCES_SERVER" : "The built-in server") +
                " \"" + value + "\" is not a host name with an optional port (host[:port])";
        return false;
    }
    server = value;
    return true;
}

} // namespace Velmora::Updater
