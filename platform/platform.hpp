#pragma once

// The few operating-system services that the host, its engine and the
// plug-in need, behind one small interface. Paths are std::filesystem::path built from UTF-8.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The system's folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryPath();

// Creates one folder, readable only by its owner (mode 0700). False when it
// exists already or cannot be made.
bool createPrivateDirectory(const std::filesystem::path& path);

// Creates a new private folder (mode 0700) under the temporary path, named
// the prefix and 16 characters drawn uniformly from a to v, A to V and the
// digits with the system's cryptographic random source: its path, or an
// empty path on failure (no second try).
std::filesystem::path createPrivateTemporaryFolder(const std::string& prefix);
// The same, under /tmp when its path under the temporary path would be
// longer than longestPath bytes (for paths that must stay short, such as
// those of Unix sockets).
std::filesystem::path createPrivateTemporaryFolder(const std::string& prefix, size_t longestPath);

// Removes an empty folder. False on failure.
bool removeDirectory(const std::filesystem::path& path);

// Deletes a file. False on failure; a file that does not exist is no failure.
bool deleteFile(const std::filesystem::path& path);

// The bytes that this process may still write on the file system that holds
// the path; none when that cannot be read.
std::optional<uintmax_t> freeSpace(const std::filesystem::path& path);

// The machine's memory in bytes, or its container's limit (cgroupMemoryLimit
// of this process) when that is smaller; none when neither can be read.
std::optional<uintmax_t> physicalMemory();

// The smallest memory limit set on a process's cgroup or on one above it:
// the cgroups as the process file (such as /proc/self/cgroup) lists them, and
// their limits read under the cgroup mount (such as /sys/fs/cgroup), v2's
// <mount>/<path>/memory.max and v1's <mount>/memory/<path>/memory.limit_in_bytes.
// None when no limit is set or none can be read.
std::optional<uintmax_t> cgroupMemoryLimit(const std::filesystem::path& processCgroups,
    const std::filesystem::path& cgroupMount);

// The processor time that a process has used so far, in user and kernel
// mode, all its threads (not its children); none when it cannot be read
// (no such process).
std::optional<std::chrono::nanoseconds> processorTime(int pid);

// The value of an environment variable, or none when it is not set.
std::optional<std::string> getEnvironmentVariable(const std::string& name);

// Removes an environment variable from this process.
void unsetEnvironmentVariable(const std::string& name);

// The value of an environment variable, which is then removed from this
// process with its text overwritten where it stood, so that a secret is no
// longer in the process's environment (/proc/<pid>/environ shows the one the
// process was started with). None when it is not set.
std::optional<std::string> takeEnvironmentVariable(const std::string& name);

// Sets an environment variable of this process. False on failure.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

// The system's message for the last error of this thread, or "Unknown error".
std::string lastErrorText();

// Whether the last failure of this thread was a path that exists already.
bool lastErrorIsAlreadyExists();

// The user's folder for program settings: $XDG_CONFIG_HOME when set to an
// absolute path, else ~/.config; none when the home folder is unknown.
std::optional<std::filesystem::path> userConfigPath();

// What is known of an existing path.
struct FileAttributes {
    bool directory;
};

// The attributes of the path (links followed), or none when it does not exist
// or cannot be examined.
std::optional<FileAttributes> getFileAttributes(const std::filesystem::path& path);

// Moves a file to the target path in one step, replacing a file there (both on
// one file system). False on failure.
bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder of the running program's executable (empty when unknown).
std::filesystem::path executableDirectory();

// A loaded shared library, or null with the reason in libraryErrorText().
void* loadLibrary(const std::filesystem::path& path);

// The address of an exported symbol, or null with the reason in libraryErrorText().
void* getLibrarySymbol(void* library, const char* name);

// Unloads a library loaded by loadLibrary. False on failure.
bool freeLibrary(void* library);

// Why the last library call of this thread failed.
std::string libraryErrorText();

// Blocks the termination signals (interrupt and terminate) in the calling
// thread, and so in every thread it starts afterwards, and starts a thread
// that waits for them and calls onSignal with each one's number. A signal
// already pending (blocked since before) is reported on the calling thread
// before this returns. Call before any other thread exists; at most one
// watcher runs at a time. False when the signals cannot be blocked or the
// thread cannot be started.
bool startSignalWatcher(std::function<void(int signal)> onSignal);

// Ends the watcher's thread; signals that arrive afterwards stay pending.
void stopSignalWatcher();

// From now on every allocation of at least 4 MiB gets memory of its own,
// which goes back to the system when it is freed, instead of a place in the
// allocator's heaps, which keep freed memory (the allocator would otherwise
// raise that bound up to 32 MiB as large blocks come and go).
void giveLargeAllocationsBack();

// Writes the whole text to standard error, unbuffered, from any thread;
// stops silently at the first write that fails or takes nothing.
void writeToStandardError(const std::string& text);

// Writing to a pipe whose reader has gone fails with an error instead of
// ending this process.
void ignoreBrokenPipes();

// Marks a descriptor of this process to be closed when a program is started
// in its place, so that no child of any host inherits it. False on failure.
bool closeOnExec(int descriptor);

// Whether this process runs as the superuser.
bool runningAsRoot();

// This process's environment, as NAME=VALUE entries.
std::vector<std::string> environmentEntries();

// This process's end of a pipe to or from a child process; closed when
// destroyed. Reading and writing may happen on two threads at once.
class PipeEnd {
public:
    explicit PipeEnd(int descriptor) : descriptor_(descriptor) {}
    ~PipeEnd();

    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // Waits for data: the number of bytes read, 0 at the end (every writer
    // has closed its end), -1 on failure.
    long read(char* buffer, size_t size);
    // Waits at most the time for data or the end: whether a read would not wait.
    bool readable(std::chrono::milliseconds wait);
    // Writes what the pipe takes, waiting at most the given time for room,
    // never longer: the number of bytes written, 0 when the pipe stayed full,
    // -1 when the reader has gone or on failure.
    long write(const char* data, size_t size, std::chrono::milliseconds wait);

private:
    int descriptor_;
};

// What a child process is started with.
struct ChildLaunch {
    // The program's path first.
    std::vector<std::string> arguments;
    // Its whole environment, as NAME=VALUE entries.
    std::vector<std::string> environment;
    // The child's descriptors that are pipes to this process: true where the
    // child reads (this process writes), false where it writes.
    std::map<int, bool> pipes;
};

// A child process in a process group of its own, so that a Ctrl+C in the
// terminal reaches only this process. Nothing is done to it when this object
// goes: end and wait for it first.
class ChildProcess {
public:
    // Starts the program with every signal unblocked and at its default
    // action, standard input, output and error on /dev/null unless a pipe
    // takes them, and no other descriptor of this process. Null on failure, with
    // the reason in lastErrorText().
    static std::unique_ptr<ChildProcess> start(const ChildLaunch& launch);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The process id, which is also its group's.
    int id() const { return id_; }
    // This process's end of the pipe on the child's descriptor; null when
    // there is none or it was taken.
    std::unique_ptr<PipeEnd> takePipe(int childDescriptor);
    // Waits at most the time for the process to end, and reaps it: whether
    // it has ended.
    bool waitForEnd(std::chrono::milliseconds timeout);
    // Ends every process of its group at once.
    void killGroup();

private:
    explicit ChildProcess(int id) : id_(id) {}

    int id_;
    bool reaped_ = false;
    std::map<int, std::unique_ptr<PipeEnd>> pipes_;
};

}
