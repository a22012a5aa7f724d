// Times the calls of chosen functions of a program from outside it: runs the program with an
// entry and a return uprobe on each function, on its main thread, then prints how long the
// calls took and the gaps between the calls of the first function. The program runs
// unmodified; each probe hit costs its thread a trap into the kernel, a few microseconds.
//
//   CallTimes [--report FILE] [--events FILE] [--interrupt-after MS] BINARY FUNCTION
//             [FUNCTION...] -- COMMAND [ARG...]
//
// BINARY is the file that holds the functions, COMMAND what runs it (it may start through a
// shell that execs it: the probes stay on the process). FUNCTION is a demangled name as
// `nm -C` prints it; without "(" it stands for every overload of that name. A function that
// the compiler inlined everywhere has no symbol: it is named and left out. Only the process's
// first thread is probed, which in a GUI program is the message thread. Every thread's context
// switches are recorded too (threads are looked for every 100 ms), so that the report can say,
// for the largest gap, how long each thread ran, waited for a CPU, or slept. The report goes to
// standard output, or to the --report file; --events writes every entry, return and switch, one
// a line. --interrupt-after sends the command SIGINT (as Ctrl+C would) that long after it
// started. The probes go through perf_event_open, without tracefs, and need root or CAP_PERFMON;
// the kernel takes about 0.15 s to remove each once the command has ended. Exit code: the
// command's, or 3 when nothing could be probed.

#include "Platform/DescriptorLinux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <linux/perf_event.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
constexpr int CannotProbe = 3;

using Velmora::Platform::DescriptorOf;
using Velmora::Platform::FileHandle;

// The ring buffer that the kernel writes events into, mapped from their descriptor.
class Ring
{
public:
    // dataPages: a power of two, as the kernel wants.
    Ring(int descriptor, std::size_t dataPages)
        : size((dataPages + 1) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          base(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0))
    {
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring()
    {
        if (base != MAP_FAILED)
            munmap(base, size);
    }
    bool IsMapped() const { return base != MAP_FAILED; }

    // Calls take(record) with each whole record written since the last call.
    template <typename Take> void Drain(Take take)
    {
        auto* header = static_cast<perf_event_mmap_page*>(base);
        const auto* data = static_cast<const unsigned char*>(base) + header->data_offset;
        const std::uint64_t dataSize = header->data_size;
        const std::uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
        std::uint64_t tail = header->data_tail;
        std::vector<unsigned char> record;
        while (tail < head)
        {
            perf_event_header recordHeader{};
            Copy(data, dataSize, tail, &recordHeader, sizeof recordHeader);
            if (recordHeader.size < sizeof recordHeader)
                break; // not a record: the rest cannot be read either
            record.resize(recordHeader.size);
            Copy(data, dataSize, tail, record.data(), record.size());
            take(recordHeader.type, record);
            tail += recordHeader.size;
        }
        __atomic_store_n(&header->data_tail, tail, __ATOMIC_RELEASE);
    }

private:
    // A record may wrap around the end of the buffer.
    static void Copy(const unsigned char* data, std::uint64_t dataSize, std::uint64_t from,
                     void* to, std::size_t count)
    {
        auto* out = static_cast<unsigned char*>(to);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = data[(from + i) % dataSize];
    }

    std::size_t size;
    void* base;
};

struct Function
{
    std::string name;
    std::vector<std::uint64_t> fileOffsets;
};

std::string Demangled(const char* symbol)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(symbol);
}

// A C function's symbol is its name; a C++ function's adds its parameters.
bool NameMatches(const std::string& demangled, const std::string& wanted)
{
    if (demangled == wanted)
        return true;
    return wanted.find('(') == std::string::npos &&
           demangled.compare(0, wanted.size(), wanted) == 0 && demangled.size() > wanted.size() &&
           demangled[wanted.size()] == '(';
}

// The file offsets of every function symbol of a 64-bit ELF file whose name matches.
bool FindFunctions(const std::string& path, std::vector<Function>& functions)
{
    std::ifstream file(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    Elf64_Ehdr elf{};
    if (image.size() < sizeof elf || image.compare(0, SELFMAG, ELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64)
    {
        std::cerr << "CallTimes: " << path << " is no 64-bit ELF file\n";
        return false;
    }
    std::memcpy(&elf, image.data(), sizeof elf);
    const auto read = [&image](std::uint64_t offset, auto& value)
    {
        if (offset + sizeof value > image.size())
            return false;
        std::memcpy(&value, image.data() + offset, sizeof value);
        return true;
    };
    std::vector<Elf64_Phdr> loads;
    for (unsigned i = 0; i < elf.e_phnum; ++i)
    {
        Elf64_Phdr segment{};
        if (read(elf.e_phoff + std::uint64_t{i} * elf.e_phentsize, segment) &&
            segment.p_type == PT_LOAD)
            loads.push_back(segment);
    }
    std::vector<Elf64_Shdr> sections(elf.e_shnum);
    for (unsigned i = 0; i < elf.e_shnum; ++i)
        read(elf.e_shoff + std::uint64_t{i} * elf.e_shentsize, sections[i]);
    for (const Elf64_Shdr& table : sections)
    {
        if ((table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) ||
            table.sh_link >= sections.size() || table.sh_entsize == 0)
            continue;
        const Elf64_Shdr& names = sections[table.sh_link];
        if (names.sh_offset + names.sh_size > image.size())
            continue;
        for (std::uint64_t at = 0; at + table.sh_entsize <= table.sh_size; at += table.sh_entsize)
        {
            Elf64_Sym symbol{};
            if (!read(table.sh_offset + at, symbol) || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC ||
                symbol.st_value == 0 || symbol.st_name >= names.sh_size)
                continue;
            const std::string demangled =
                Demangled(image.c_str() + names.sh_offset + symbol.st_name);
            for (Function& function : functions)
            {
                if (!NameMatches(demangled, function.name))
                    continue;
                for (const Elf64_Phdr& segment : loads)
                    if (symbol.st_value >= segment.p_vaddr &&
                        symbol.st_value < segment.p_vaddr + segment.p_memsz)
                    {
                        const std::uint64_t offset =
                            symbol.st_value - segment.p_vaddr + segment.p_offset;
                        // The same symbol in .symtab and .dynsym is one function.
                        if (std::find(function.fileOffsets.begin(), function.fileOffsets.end(),
                                      offset) == function.fileOffsets.end())
                            function.fileOffsets.push_back(offset);
                    }
            }
        }
    }
    return true;
}

std::optional<std::uint32_t> UprobePmuType()
{
    std::ifstream file("/sys/bus/event_source/devices/uprobe/type");
    std::uint32_t type = 0;
    if (file >> type)
        return type;
    return std::nullopt;
}

struct Event
{
    std::uint64_t time = 0; // CLOCK_MONOTONIC, ns
    std::size_t function = 0;
    bool isReturn = false;
};

struct Call
{
    std::size_t function = 0;
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
};

// Entry and return probes of every function on one thread, all into one ring.
class Probes
{
public:
    bool Open(const std::string& binary, const std::vector<Function>& functions, pid_t thread)
    {
        const std::optional<std::uint32_t> type = UprobePmuType();
        if (!type)
        {
            std::cerr << "CallTimes: this kernel has no uprobe events\n";
            return false;
        }
        path = binary;
        for (std::size_t index = 0; index < functions.size(); ++index)
            for (const std::uint64_t offset : functions[index].fileOffsets)
                for (const bool isReturn : {false, true})
                {
                    perf_event_attr attr{};
                    attr.size = sizeof attr;
                    attr.type = *type;
                    attr.config = isReturn ? 1 : 0; // the PMU's "retprobe" bit
                    attr.uprobe_path = reinterpret_cast<std::uint64_t>(path.c_str());
                    attr.probe_offset = offset;
                    attr.sample_period = 1;
                    attr.sample_type = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TIME;
                    attr.use_clockid = 1;
                    attr.clockid = CLOCK_MONOTONIC;
                    const int fd = static_cast<int>(
                        syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
                    if (fd < 0)
                    {
                        const int error = errno;
                        std::cerr << "CallTimes: cannot probe " << functions[index].name << ": "
                                  << std::strerror(error)
                                  << (error == EACCES || error == EPERM
                                          ? " (needs root or CAP_PERFMON)"
                                          : "")
                                  << "\n";
                        return false;
                    }
                    descriptors.emplace_back(fd);
                    std::uint64_t id = 0;
                    ioctl(fd, PERF_EVENT_IOC_ID, &id);
                    probes[id] = {index, isReturn};
                    if (!ring)
                    {
                        ring.emplace(fd, 256);
                        if (!ring->IsMapped())
                        {
                            std::cerr
                                << "CallTimes: cannot map the events: " << std::strerror(errno)
                                << "\n";
                            return false;
                        }
                    }
                    else if (ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT,
                                   DescriptorOf(descriptors.front())) != 0)
                    {
                        std::cerr << "CallTimes: cannot share the ring: " << std::strerror(errno)
                                  << "\n";
                        return false;
                    }
                }
        return true;
    }

    void Drain()
    {
        if (ring)
            ring->Drain([this](std::uint32_t type, const std::vector<unsigned char>& record)
                        { Take(type, record); });
    }

    const std::vector<Event>& Events() const { return events; }
    std::uint64_t Lost() const { return lost; }

private:
    void Take(std::uint32_t type, const std::vector<unsigned char>& record)
    {
        const unsigned char* body = record.data() + sizeof(perf_event_header);
        const std::size_t bodySize = record.size() - sizeof(perf_event_header);
        if (type == PERF_RECORD_SAMPLE && bodySize >= 16)
        {
            std::uint64_t id = 0;
            Event event;
            std::memcpy(&id, body, 8);
            std::memcpy(&event.time, body + 8, 8);
            const auto probe = probes.find(id);
            if (probe == probes.end())
                return;
            event.function = probe->second.first;
            event.isReturn = probe->second.second;
            events.push_back(event);
        }
        else if (type == PERF_RECORD_LOST && bodySize >= 16)
        {
            std::uint64_t count = 0;
            std::memcpy(&count, body + 8, 8);
            lost += count;
        }
    }

    std::string path; // the kernel reads it when each probe is opened
    std::vector<FileHandle> descriptors;
    std::optional<Ring> ring; // unmapped before the descriptors close
    std::map<std::uint64_t, std::pair<std::size_t, bool>> probes; // id: function, isReturn
    std::vector<Event> events;
    std::uint64_t lost = 0;
};

// When each thread of a process was switched out and in again, from a context switch event
// on each thread.
class ThreadStates
{
public:
    struct Switch
    {
        std::uint64_t time = 0;
        bool out = false;
        bool preempted = false; // switched out while it could still run
    };
    struct Thread
    {
        pid_t tid = 0;
        std::string name;
        std::vector<Switch> switches;
    };

    // False when the thread cannot be watched (it may have ended already).
    bool Watch(pid_t process, pid_t tid)
    {
        if (watched.count(tid) != 0)
            return true;
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_DUMMY;
        attr.context_switch = 1;
        attr.sample_id_all = 1;
        attr.sample_type = PERF_SAMPLE_TIME;
        attr.use_clockid = 1;
        attr.clockid = CLOCK_MONOTONIC;
        const int fd = static_cast<int>(
            syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd < 0)
            return false;
        Watched& entry = watched[tid];
        entry.descriptor = std::make_unique<FileHandle>(fd);
        entry.ring = std::make_unique<Ring>(fd, 64);
        entry.thread.tid = tid;
        entry.process = process;
        ReadName(entry);
        return entry.ring->IsMapped();
    }

    // Watches the threads of the process that started since the last look.
    void WatchNew(pid_t process)
    {
        const std::string folder = "/proc/" + std::to_string(process) + "/task";
        const auto close = [](DIR* folderStream) { closedir(folderStream); };
        std::unique_ptr<DIR, decltype(close)> tasks(opendir(folder.c_str()), close);
        if (!tasks)
            return;
        while (const dirent* task = readdir(tasks.get()))
            if (task->d_name[0] != '.')
                Watch(process, static_cast<pid_t>(std::strtol(task->d_name, nullptr, 10)));
    }

    void Drain()
    {
        for (auto& [tid, entry] : watched)
        {
            ReadName(entry);
            std::vector<Switch>& switches = entry.thread.switches;
            entry.ring->Drain(
                [&switches](std::uint32_t type, const std::vector<unsigned char>& record)
                {
                    perf_event_header header{};
                    std::memcpy(&header, record.data(), sizeof header);
                    if (type != PERF_RECORD_SWITCH || record.size() < sizeof header + 8)
                        return;
                    Switch change;
                    std::memcpy(&change.time, record.data() + sizeof header, 8);
                    change.out = (header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0;
                    change.preempted = (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0;
                    switches.push_back(change);
                });
        }
    }

    std::vector<Thread> Threads() const
    {
        std::vector<Thread> threads;
        for (const auto& [tid, entry] : watched)
            threads.push_back(entry.thread);
        return threads;
    }

private:
    struct Watched
    {
        pid_t process = 0;
        std::unique_ptr<FileHandle> descriptor;
        std::unique_ptr<Ring> ring; // unmapped before the descriptor closes
        Thread thread;
    };

    // A thread names itself once it runs: the last name read wins.
    static void ReadName(Watched& entry)
    {
        std::ifstream file("/proc/" + std::to_string(entry.process) + "/task/" +
                           std::to_string(entry.thread.tid) + "/comm");
        std::string name;
        if (std::getline(file, name) && !name.empty())
            entry.thread.name = name;
    }

    std::map<pid_t, Watched> watched;
};

// How long a thread ran, waited for a CPU and slept between two times, in ns.
struct ThreadTimes
{
    std::uint64_t ran = 0;
    std::uint64_t waited = 0;
    std::uint64_t slept = 0;
};

ThreadTimes TimesBetween(const std::vector<ThreadStates::Switch>& switches, std::uint64_t from,
                         std::uint64_t to)
{
    ThreadTimes times;
    if (switches.empty())
        return times;
    // Before its first switch a thread was in the other state: running before a switch out.
    enum class State
    {
        Running,
        Waiting,
        Sleeping
    };
    State state = switches.front().out ? State::Running : State::Sleeping;
    std::uint64_t since = from;
    const auto add = [&times, from, to](State during, std::uint64_t start, std::uint64_t end)
    {
        start = std::max(start, from);
        end = std::min(end, to);
        if (end <= start)
            return;
        (during == State::Running   ? times.ran
         : during == State::Waiting ? times.waited
                                    : times.slept) += end - start;
    };
    for (const ThreadStates::Switch& change : switches)
    {
        add(state, since, change.time);
        since = change.time;
        state = !change.out ? State::Running : change.preempted ? State::Waiting : State::Sleeping;
    }
    add(state, since, to);
    return times;
}

// Pairs each return with its entry; calls nest.
std::vector<Call> PairCalls(const std::vector<Event>& events)
{
    std::vector<Call> calls;
    std::vector<std::size_t> open; // indexes into calls
    for (const Event& event : events)
    {
        if (!event.isReturn)
        {
            open.push_back(calls.size());
            calls.push_back({event.function, event.time, std::nullopt});
            continue;
        }
        // A call whose return was missed (an exception) is left open.
        while (!open.empty() && calls[open.back()].function != event.function)
            open.pop_back();
        if (!open.empty())
        {
            calls[open.back()].end = event.time;
            open.pop_back();
        }
    }
    return calls;
}

double Milliseconds(std::uint64_t nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1e6;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The thread's time inside probed calls between two times, in ns: a nested call counts with the
// call around it.
std::uint64_t TimeInsideCalls(const std::vector<Call>& calls, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t inside = 0;
    std::uint64_t outerEnd = 0;
    for (const Call& call : calls) // in the order they started
    {
        const std::uint64_t end = call.end.value_or(to);
        if (call.start < outerEnd || end < from || call.start > to)
            continue;
        outerEnd = end;
        inside += std::min(end, to) - std::max(call.start, from);
    }
    return inside;
}

std::string ThreadLabel(const ThreadStates::Thread& thread, pid_t mainThread)
{
    return thread.name + (thread.tid == mainThread ? " (main)" : " " + std::to_string(thread.tid));
}

// ranFor: from the command's start to its end.
void Report(const std::vector<Function>& functions, const std::vector<Call>& calls,
            const std::vector<ThreadStates::Thread>& threads, pid_t mainThread,
            std::chrono::milliseconds ranFor)
{
    std::vector<const Call*> ticks;
    for (const Call& call : calls)
        if (call.function == 0)
            ticks.push_back(&call);
    const std::uint64_t origin = ticks.empty() ? 0 : ticks.front()->start;
    const auto at = [origin](std::uint64_t time)
    { return time >= origin ? Milliseconds(time - origin) : -Milliseconds(origin - time); };

    std::printf("%zu calls of %s\n", ticks.size(), functions[0].name.c_str());
    std::vector<double> gaps;
    std::size_t largest = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i)
    {
        gaps.push_back(Milliseconds(ticks[i]->start - ticks[i - 1]->start));
        if (gaps.back() > gaps[largest])
            largest = gaps.size() - 1;
    }
    const Call* longest = nullptr;
    for (const Call* tick : ticks)
        if (tick->end &&
            (longest == nullptr || *tick->end - tick->start > *longest->end - longest->start))
            longest = tick;
    const double longestMs = longest ? Milliseconds(*longest->end - longest->start) : 0.0;
    if (!gaps.empty())
    {
        const Call& before = *ticks[largest];
        const Call& after = *ticks[largest + 1];
        std::printf("gaps between their starts: largest %.1f ms (%.0f ms after the first), "
                    "median %.1f ms; longest call %.1f ms (%.0f ms after the first)\n",
                    gaps[largest], at(before.start), Median(gaps), longestMs,
                    longest ? at(longest->start) : 0.0);
        std::printf("within the largest gap, by thread: ran, waited for a CPU, slept (ms)\n");
        for (const ThreadStates::Thread& thread : threads)
        {
            const ThreadTimes times = TimesBetween(thread.switches, before.start, after.start);
            if (times.ran + times.waited + times.slept == 0)
                continue;
            std::printf("  %8.1f %8.1f %8.1f  %s\n", Milliseconds(times.ran),
                        Milliseconds(times.waited), Milliseconds(times.slept),
                        ThreadLabel(thread, mainThread).c_str());
        }
        std::printf("within the largest gap: %.1f ms inside probed calls; those of 0.5 ms or more "
                    "(ms after the first call):\n",
                    Milliseconds(TimeInsideCalls(calls, before.start, after.start)));
        for (const Call& call : calls)
        {
            const std::uint64_t end = call.end.value_or(after.start);
            if (end < before.start || call.start > after.start || end - call.start < 500000)
                continue;
            std::printf("  %9.1f  %8.1f ms  %s%s\n", at(call.start), Milliseconds(end - call.start),
                        functions[call.function].name.c_str(), call.end ? "" : " (no return)");
        }
    }
    std::printf("per function: calls, longest, total (ms)\n");
    for (std::size_t index = 0; index < functions.size(); ++index)
    {
        std::size_t count = 0;
        std::uint64_t most = 0;
        std::uint64_t total = 0;
        for (const Call& call : calls)
            if (call.function == index && call.end)
            {
                ++count;
                most = std::max(most, *call.end - call.start);
                total += *call.end - call.start;
            }
        std::printf("  %6zu %9.2f %9.2f  %s\n", count, Milliseconds(most), Milliseconds(total),
                    functions[index].name.c_str());
    }
    // One line for scripts.
    std::printf("figures: calls=%zu largest_gap_ms=%.2f median_gap_ms=%.2f longest_call_ms=%.2f "
                "ran_ms=%lld\n",
                ticks.size(), gaps.empty() ? 0.0 : gaps[largest], Median(gaps), longestMs,
                static_cast<long long>(ranFor.count()));
}

// The calls and every thread's switches, in time order.
void WriteEvents(const std::string& path, const std::vector<Function>& functions,
                 const std::vector<Event>& events, const std::vector<ThreadStates::Thread>& threads,
                 pid_t mainThread)
{
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::string mainLabel = "main";
    for (const ThreadStates::Thread& thread : threads)
    {
        if (thread.tid == mainThread)
            mainLabel = ThreadLabel(thread, mainThread);
        for (const ThreadStates::Switch& change : thread.switches)
            lines.emplace_back(change.time, ThreadLabel(thread, mainThread) + '\t' +
                                                (!change.out        ? "switched in"
                                                 : change.preempted ? "preempted"
                                                                    : "switched out") +
                                                '\t');
    }
    for (const Event& event : events)
        lines.emplace_back(event.time, mainLabel + '\t' + (event.isReturn ? "return" : "entry") +
                                           '\t' + functions[event.function].name);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::ofstream out(path);
    out << "time_ns\tthread\tevent\tfunction\n";
    for (const auto& [time, line] : lines)
        out << time << '\t' << line << '\n';
}

pid_t child = -1;

extern "C" void ForwardSignal(int signal)
{
    if (child > 0)
        kill(child, signal);
}

int Usage()
{
    std::cerr << "usage: CallTimes [--report FILE] [--events FILE] [--interrupt-after MS] BINARY "
                 "FUNCTION [FUNCTION...] -- COMMAND [ARG...]\n";
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string reportPath;
    std::string eventsPath;
    std::optional<std::chrono::milliseconds> interruptAfter;
    std::size_t next = 0;
    for (; next + 1 < arguments.size(); next += 2)
    {
        const std::string& option = arguments[next];
        const std::string& value = arguments[next + 1];
        if (option == "--report")
            reportPath = value;
        else if (option == "--events")
            eventsPath = value;
        else if (option == "--interrupt-after")
            interruptAfter = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
        else
            break;
    }
    const auto separator = std::find(arguments.begin() + next, arguments.end(), "--");
    if (separator == arguments.end() || separator + 1 == arguments.end() ||
        separator - (arguments.begin() + next) < 2)
        return Usage();
    const std::string binary = arguments[next];
    std::vector<Function> functions;
    for (auto name = arguments.begin() + next + 1; name != separator; ++name)
        functions.push_back({*name, {}});

    if (!FindFunctions(binary, functions))
        return CannotProbe;
    for (const Function& function : functions)
        if (function.fileOffsets.empty())
            std::cerr << "CallTimes: no symbol for " << function.name << " in " << binary
                      << " (inlined?): not timed\n";
    if (functions[0].fileOffsets.empty())
        return CannotProbe;

    std::vector<char*> command;
    for (auto word = separator + 1; word != arguments.end(); ++word)
        command.push_back(const_cast<char*>(word->c_str()));
    command.push_back(nullptr);

    // The command starts once its probes are in place: the child waits for one byte.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
    {
        std::perror("pipe");
        return CannotProbe;
    }
    FileHandle goRead(ends[0]);
    FileHandle goWrite(ends[1]);
    child = fork();
    if (child == 0)
    {
        goWrite = FileHandle();
        char go = 0;
        if (read(DescriptorOf(goRead), &go, 1) != 1)
            _exit(CannotProbe);
        // A shell ignores them for what it starts in the background; the command may be sent
        // them.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        execvp(command[0], command.data());
        std::perror(command[0]);
        _exit(127);
    }
    if (child < 0)
    {
        std::perror("fork");
        return CannotProbe;
    }
    goRead = FileHandle();
    Probes probes;
    ThreadStates threadStates;
    if (!probes.Open(binary, functions, child) || !threadStates.Watch(child, child))
    {
        goWrite = FileHandle();
        waitpid(child, nullptr, 0);
        return CannotProbe;
    }
    std::signal(SIGINT, ForwardSignal);
    std::signal(SIGTERM, ForwardSignal);
    const char go = 1;
    if (write(DescriptorOf(goWrite), &go, 1) != 1)
        return CannotProbe;
    goWrite = FileHandle();
    const auto started = std::chrono::steady_clock::now();
    // Readable once the command has ended, so that its run time is not rounded to the pauses.
    const FileHandle ended(syscall(SYS_pidfd_open, child, 0));

    int status = 0;
    bool interrupted = false;
    std::chrono::milliseconds ranFor{0};
    for (;;)
    {
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == 0)
            threadStates.WatchNew(child);
        probes.Drain();
        threadStates.Drain();
        if (waited == child || (waited < 0 && errno != EINTR))
        {
            ranFor = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            break;
        }
        auto pause = std::chrono::milliseconds(100);
        if (interruptAfter && !interrupted)
        {
            const auto due = started + *interruptAfter;
            const auto now = std::chrono::steady_clock::now();
            if (now >= due)
            {
                kill(child, SIGINT);
                interrupted = true;
            }
            else
                pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        }
        if (ended.IsOpen())
        {
            pollfd exit{DescriptorOf(ended), POLLIN, 0};
            poll(&exit, 1, static_cast<int>(pause.count()));
        }
        else
            std::this_thread::sleep_for(pause);
    }

    std::vector<Event> events = probes.Events();
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    // The command had standard output to itself.
    if (!reportPath.empty() && std::freopen(reportPath.c_str(), "w", stdout) == nullptr)
    {
        std::perror(reportPath.c_str());
        return CannotProbe;
    }
    if (probes.Lost() > 0)
        std::printf("%llu events lost: the figures below miss some calls\n",
                    static_cast<unsigned long long>(probes.Lost()));
    Report(functions, PairCalls(events), threadStates.Threads(), child, ranFor);
    if (!eventsPath.empty())
        WriteEvents(eventsPath, functions, events, threadStates.Threads(), child);
    std::fflush(stdout);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
