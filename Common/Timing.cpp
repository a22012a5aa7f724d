/*
 * Times a scope: the clock is read at construction and again when the destructor calls Elapsed,
 * and the result goes to the process log.
 */
#include "Common/Timing.h"

#include "Common/Log.h"
#include "Platform/Platform.h"

namespace Velmora
{

CTiming::CTiming(const std::string& label, bool inMillis)
    : CTiming(label, inMillis, &Platform::SystemTimeTicks)
{
}

CTiming::CTiming(const std::string& label, bool inMillis, Clock readClock)
    : name(label), millis(inMillis), clock(std::move(readClock))
{
    startTicks = clock();
}

CTiming::~CTiming()
{
    try
    {
        const std::int32_t elapsed = Elapsed();
        CSingleton<CLog>::GetInstance()->Log("timing", CLog::NoticeLevel, name, " : ", elapsed, " ",
                                             UnitName());
    }
    catch (...)
    {
        // A report that cannot be made is dropped; a destructor must not throw.
    }
}

std::int32_t CTiming::Elapsed()
{
    endTicks = clock();
    // With 100 ns ticks, 10,000 make a millisecond and 10 a microsecond: 35,000 ticks give 3 ms or
    // 3500 micros.
    const std::int64_t ticksPerUnit = millis ? 10'000 : 10;
    return static_cast<std::int32_t>((endTicks - startTicks) / ticksPerUnit);
}

std::string CTiming::UnitName() const
{
    return millis ? "ms" : "micros";
}

} // namespace Velmora
