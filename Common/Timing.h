#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora
{

// Logs how long its scope took, at category "timing", level notice, when it ends.
class CTiming
{
public:
    // Wall-clock readings in 100-nanosecond ticks.
    using Clock = std::function<std::int64_t()>;

    CTiming(const std::string& label, bool inMillis);
    CTiming(const std::string& label, bool inMillis, Clock readClock);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Time since construction in the timer's unit (low 32 bits of the count).
    virtual std::int32_t Elapsed();
    virtual std::string UnitName() const;

private:
    std::string name;
    bool millis;
    Clock clock;
    std::int64_t startTicks = 0;
    std::int64_t endTicks = 0;
};

} // namespace Velmora
