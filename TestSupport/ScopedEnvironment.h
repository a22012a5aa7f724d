#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace Velmora::Testing
{

// Sets or clears environment variables for a test and puts every one back on destruction.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value)
    {
        Remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }

    void Clear(const std::string& name)
    {
        Remember(name);
        unsetenv(name.c_str());
    }

private:
    void Remember(const std::string& name)
    {
        if (saved.count(name) != 0)
            return;
        const char* value = std::getenv(name.c_str());
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved;
};

// Sets the process's file mode creation mask, which the programs it starts inherit, and puts
// the earlier one back on destruction.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : saved(umask(mask)) {}
    ~ScopedUmask() { umask(saved); }

    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved;
};

} // namespace Velmora::Testing
