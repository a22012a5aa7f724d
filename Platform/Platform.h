#pragma once

// What the operating system gives the updater, behind one small interface.
// PlatformLinux.cpp implements it here; a Windows implementation would sit beside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Platform
{

// Wall clock in 100-nanosecond ticks since 1970-01-01 00:00 UTC. Not monotonic:
// a change of the system time shows in the readings.
std::int64_t SystemTimeTicks();

// The calling thread's operating-system thread id.
std::uint32_t CurrentThreadId();

// Full path of the module (program or shared library) whose code contains address.
// False, with errorCode set, when no module contains it.
bool ModulePathFromAddress(const void* address, std::string& path, int& errorCode);

// Full path of the process's program file; empty when the system cannot tell.
std::string ProgramFilePath();

enum class KnownFolder
{
    Downloads,
    Profile,
    ProgramFiles,
    ProgramFilesX86,
    ProgramData,
};

enum class FolderLookup
{
    Found,
    Unresolved,       // the folder is not defined for this user
    NotRepresentable, // the path cannot be given exactly as a narrow path that fits
};

// The largest narrow path, in bytes, without its terminator.
constexpr std::size_t MaxNarrowPath = 259;

// A known folder as a narrow path. path is written when the result is Found, and when it is
// NotRepresentable, with the path as near as a narrow text can give it, for messages; errorCode
// is then EILSEQ when the path is not valid narrow text, ENAMETOOLONG when it is longer than
// MaxNarrowPath.
FolderLookup KnownFolderPath(KnownFolder folder, std::string& path, int& errorCode);

// Whether the running Windows is at least major.minor with service pack servicePackMajor,
// compared in that order of significance. The answer is the one Windows gives this program:
// its manifest names no supported systems, so Windows 8.1 and later read as 6.2, service
// pack 0.
bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor,
                               std::uint16_t servicePackMajor);

// The running Windows as IsWindowsVersionOrGreater sees it: "major.minor.servicepack".
std::string WindowsVersionText();

// Windows paths (PlatformPathLinux.cpp).

// A path written the Windows way, as in version rules and registry values, in this system's
// form: every '\' becomes '/'. Nothing else changes; a drive letter ("C:") is not mapped.
std::string NativePath(const std::string& windowsPath);

// File version resources (PlatformFileVersion.cpp).

// The file version of the fixed version block (VS_FIXEDFILEINFO) in the version resource of
// the Windows program image (PE, 32- or 64-bit) at path: its most and least significant
// halves. False when there is none: not a readable regular file (a folder, pipe or device,
// never opened: see OpenRegularFile), not a PE image, no version resource, or a damaged one.
bool ReadFileVersionResource(const std::string& path, std::uint32_t& versionMs,
                             std::uint32_t& versionLs);

// Registry, read only (PlatformRegistryLinux.cpp).

enum class RegistryRoot
{
    CurrentUser,
    LocalMachine,
    ClassesRoot,
};

// The text of the plain string value (REG_SZ) valueName (empty: the key's default value) of
// the key subKey under root; key levels are separated by '\' only, and key and value names
// compare without regard to case. False when the key or the value is missing or the value is
// of another type (an expandable string too). The text is well-formed UTF-16.
bool ReadRegistryStringValue(RegistryRoot root, const std::string& subKey,
                             const std::string& valueName, std::u16string& value);

// Processes (PlatformProcessLinux.cpp).

// Gives each of the process's standard input, output and error that is missing (a launcher may
// start it with them closed) the null device, so that nothing the process opens later takes
// that place, with the process's output going into it, and what it starts finds the null
// device there too. Call it first, before anything is opened. False, with errorCode set, when
// the null device cannot be opened.
bool OpenMissingStandardStreams(int& errorCode);

class FileHandle;

// Starts the program file at program (used as given: no search of PATH, no shell) as a new
// process with exactly arguments as its argument vector, arguments[0] included, and the
// caller's environment. Of the caller's descriptors it inherits standard input, output and
// error only. Returns at once with the new process's id, or -1 with errorCode set to the system
// error (missing file, a folder, not a program image).
int StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                 int& errorCode);

// The same for the open file program (OpenRegularFile), opened at path: a program image runs
// from the very file that was opened, whatever lies at path by now. A script beginning with
// "#!" runs through its interpreter from path, as it would when started by its path; since the
// interpreter opens path itself, the start is refused (EAGAIN) when path no longer names the
// open file. The program runs in a process group of its own with /dev/null as its standard
// input, so what is typed in the caller's terminal does not reach it. -1, with errorCode set,
// when it cannot be started.
int StartProcess(const FileHandle& program, const std::string& path,
                 const std::vector<std::string>& arguments, int& errorCode);

struct ProcessEnd
{
    bool exited = false; // ended by itself, with exitCode
    int exitCode = 0;
    int signal = 0; // when not exited: the signal that ended it
};

// Waits until the process pid (started by StartProcess) has ended. False, with errorCode set,
// when it cannot be waited for.
bool WaitForProcess(int pid, ProcessEnd& end, int& errorCode);

// A Windows program file needs no execute permission: gives the owner's execute bit to the
// open regular file when it lacks it. False, with errorCode set, when the bit could not be
// given.
bool MakeOwnerExecutable(const FileHandle& file, int& errorCode);

// Runs the open file program, opened at path, with arguments and waits for it, as a Windows
// program would be run: the file first gets its owner's execute bit (MakeOwnerExecutable), then
// starts as StartProcess starts it. The program's exit code, or -1 when it could not be started
// (startError then holds the system error, 0 otherwise), could not be waited for or was ended
// by a signal.
int RunProgramAndWait(const FileHandle& program, const std::string& path,
                      const std::vector<std::string>& arguments, int& startError);

// Files (PlatformFileLinux.cpp).

// What tells one file from another, and one state of its content from a later one, without
// reading it: on Windows the volume serial number, the file index, the size and the last-write
// and change times would fill it.
struct FileIdentity
{
    std::uint64_t volume = 0; // the device that holds the file
    std::uint64_t index = 0;  // the file's number on that device (inode)
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0; // the last change of content or attributes
    std::int64_t changedNanoseconds = 0;
};

bool operator==(const FileIdentity& first, const FileIdentity& second);
bool operator!=(const FileIdentity& first, const FileIdentity& second);

// The identity of the regular file at path. False, with errorCode set, when there is none:
// nothing there, a folder, a pipe.
bool FileIdentityAt(const std::string& path, FileIdentity& identity, int& errorCode);

// An open file, closed when it goes: a descriptor here, a HANDLE on Windows. Moves, never
// copies. Default: none.
class FileHandle
{
public:
    FileHandle() = default;
    // Takes over the native handle; an invalid one (-1) leaves it holding none.
    explicit FileHandle(std::intptr_t nativeHandle) : native(nativeHandle) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return native != Invalid; }
    std::intptr_t Native() const { return native; }

private:
    static constexpr std::intptr_t Invalid = -1;
    std::intptr_t native = Invalid;
};

// Opens the regular file at path for reading, not inherited by started processes. Anything
// else is refused without being opened: the path is looked at first, since opening a pipe
// releases a writer waiting for a reader and opening a device can act on it. The file opened
// is the one looked at, even when another has taken its place at the path since. False, with
// errorCode set, when there is none: nothing there (ENOENT), a folder (EISDIR), anything else
// (EINVAL), or the open failed.
bool OpenRegularFile(const std::string& path, FileHandle& file, int& errorCode);

// The identity of the open file. False, with errorCode set, when it has none.
bool FileIdentityOf(const FileHandle& file, FileIdentity& identity, int& errorCode);

// Reads the regular file at path (OpenRegularFile) from its start to its end, handing each
// block read (at most blockSize bytes) to consume. False, with errorCode set, when it cannot be
// opened or read to its end.
// When proof is given it receives the identity of the very file that was read, but only when
// that identity proves what was read: the file did not change while it was read, and its last
// change lies far enough back that any later change shows in its identity. Otherwise proof is
// left empty. Asked for a proof of a file changed a moment ago, it first waits a few
// milliseconds for the clock to move past that change.
bool ReadWholeFile(const std::string& path, std::size_t blockSize,
                   const std::function<void(const char* data, std::size_t size)>& consume,
                   std::optional<FileIdentity>* proof, int& errorCode);

// The same for the open file, from its start whatever was read from it before.
bool ReadWholeFile(const FileHandle& file, std::size_t blockSize,
                   const std::function<void(const char* data, std::size_t size)>& consume,
                   std::optional<FileIdentity>* proof, int& errorCode);

// The whole content of the regular file at path (OpenRegularFile) when it holds at most
// maxSize bytes. False, with errorCode set, when it cannot be read, EFBIG when it is larger.
bool ReadFileUpTo(const std::string& path, std::size_t maxSize, std::string& content,
                  int& errorCode);

// One process at a time in a folder (PlatformLockLinux.cpp).

// An exclusive lock that the process holds until it lets go of it or ends, however it ends:
// the system frees it with the process. Moves, never copies. Default: none held.
class ProcessLock
{
public:
    ProcessLock() = default;
    explicit ProcessLock(FileHandle held) : handle(std::move(held)) {}

    bool IsHeld() const { return handle.IsOpen(); }

private:
    FileHandle handle;
};

// The file in a folder that holds the folder's lock. It stays after its holder has gone.
constexpr const char* FolderLockFileName = ".updater.lock";

enum class LockAttempt
{
    Taken,
    HeldBySameOwner, // another process holds it for the same owner
    HeldByAnother,   // another process holds it for another owner, or has not said for whom
    Failed,          // errorCode says why
};

// Takes the lock of the folder at folder without waiting: a lock on its file
// FolderLockFileName, made for this user alone when missing and never reached through a link,
// so that every process that works in the folder meets the same lock whatever its environment,
// and nobody who cannot open that file can hold it. The holder records owner with the lock; a
// process that finds it held learns whether that was for the same owner. Programs that the
// process starts never hold it (a fork shares it until it starts one).
LockAttempt TakeFolderLock(const std::string& folder, const std::string& owner, ProcessLock& lock,
                           int& errorCode);

// The updater program's desktop: its display and the start of the product after an update.

// A connection to the graphical display, closed when it goes. Moves, never copies.
class DisplayConnection
{
public:
    DisplayConnection() = default;
    ~DisplayConnection();
    DisplayConnection(DisplayConnection&& other) noexcept;
    DisplayConnection& operator=(DisplayConnection&& other) noexcept;
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

private:
    friend bool OpenDisplay(DisplayConnection& connection, std::string& problem);
    using CloseFunction = int (*)(void*);

    void* display = nullptr;
    CloseFunction close = nullptr;
};

// Opens a connection to the graphical display for the program's window. False, with the reason
// in problem, when there is none. Keep it until the window framework has opened its own: a
// display server that resets when its last client leaves (a bare X server, as a kiosk session
// or a CI job starts it) would reset in between, and the framework's connection could hang.
bool OpenDisplay(DisplayConnection& connection, std::string& problem);

// Starts the product again as the process's last act: flushes standard output, starts
// program as a new process with exactly arguments as its argument vector (arguments[0]
// included) and the process's environment, and ends this process with exit code 0 at once,
// without exit-time clean-up. When program cannot be started, prints its path and the
// system's error text on standard error and ends with exit code 1.
[[noreturn]] void Relaunch(const std::string& program, const std::vector<std::string>& arguments);

} // namespace Velmora::Platform
