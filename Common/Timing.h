#pragma once

#include <cstdint>
#include <string>

namespace Velmora
{

// Logs how long its scope took, at category "timing", level notice, when it ends.
class CTiming
{
public:
    CTiming(const std::string& label, bool inMillis);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Time since construction in the timer's unit (low 32 bits of the count).
    virtual std::int32_t Elapsed();
    virtual std::string UnitName() const;

private:
    std::string name;
    bool millis;
    std::int64_t startTicks = 0;
    std::int64_t endTicks = 0;
};

} // namespace Velmora
