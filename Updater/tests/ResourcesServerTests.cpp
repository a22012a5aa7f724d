/*
 * Checks how GetResourcesServer reads UPDATER_RESOURCES_SERVER. A variable that is unset or empty
 * gives the built-in default. A host, with an optional port from 1 to 65535, is returned exactly
 * as written. Anything else fails, quotes the value in the error and leaves the output unchanged.
 */
#include "TestSupport/ScopedEnvironment.h"
#include "Updater/ResourcesServer.h"

#include <gtest/gtest.h>

namespace Velmora::Updater
{
namespace
{

TEST(ResourcesServer, BuiltInDefaultWhenNotSet)
{
    Testing::ScopedEnvironment environment;
    // Both an unset variable and an empty one have to count as not set.
    for (const bool setEmpty : {false, true})
    {
        if (setEmpty)
            environment.Set("UPDATER_RESOURCES_SERVER", "");
        else
            environment.Clear("UPDATER_RESOURCES_SERVER");
        std::string server;
        std::string error;
        ASSERT_TRUE(GetResourcesServer(server, error)) << error;
        EXPECT_EQ(server, DefaultResourcesServer());
    }
}

TEST(ResourcesServer, EnvironmentOverridesWithHostAndPort)
{
    // Rejected cases: a scheme, a path, a user part, an empty port, port 0 or 65536, a port with
    // trailing characters, a space, and no host.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:8080", true},
        {"resources.example.org", true},
        {"localhost:1", true},
        {"[::1]:8080", true},
        {"http://127.0.0.1:8080", false},
        {"127.0.0.1:8080/api", false},
        {"user@host", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80x", false},
        {"two words", false},
        {":8080", false},
    };
    Testing::ScopedEnvironment environment;
    for (const auto& [value, valid] : cases)
    {
        SCOPED_TRACE(value);
        environment.Set("UPDATER_RESOURCES_SERVER", value);
        // The sentinel shows that a rejected value writes nothing to server.
        std::string server = "unchanged";
        std::string error;
        EXPECT_EQ(GetResourcesServer(server, error), valid);
        if (valid)
            EXPECT_EQ(server, value);
        else
        {
            EXPECT_EQ(server, "unchanged");
            EXPECT_NE(error.find("UPDATER_RESOURCES_SERVER \"" + value + "\""), std::string::npos)
                << error;
        }
    }
}

} // namespace
} // namespace Velmora::Updater
