#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace zgw {

/// A socket as the system's socket calls give it.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

/// open(2) flags every file of the gateway's carries: not inherited by programs it starts, and
/// written byte for byte (no line-end translation).
int ownFileFlags();

/// The device that reads as empty and swallows what is written.
const char* nullDevice();

/// Opens `path` for writing, readable and writable by its owner alone (mode 0600; on Windows by
/// Administrators and SYSTEM alone, whatever the folder passes on). `exclusive` fails when the
/// name exists, a link included; otherwise an existing file is emptied and loses any wider
/// access it had. A descriptor, or -1 with errno set.
int openPrivateFile(const std::string& path, bool exclusive);

/// Gives the file open as `fd` the owner and group of `like` where the system has such owners
/// and `like` exists; a failure is ignored.
void keepOwner(int fd, const std::string& like);

/// Flushes the file open as `fd` to disk; false with errno set on failure.
bool syncFile(int fd);

/// Makes a rename inside `dir` durable where the system asks for that; failures are ignored.
void syncDirectory(const std::string& dir);

/// Replaces `target` with `source` in one step; false with errno set on failure.
bool replaceFile(const std::string& source, const std::string& target);

/// `size` bytes of fresh zeroed pages mapped for the caller alone, or null when the system has
/// none to spare. `unmapPages` returns them to the system at once.
char* mapPages(std::size_t size);
void unmapPages(char* pages, std::size_t size);

/// Raises the limit on open descriptors as far as the system lets an unprivileged process.
void raiseDescriptorLimit();

/// The operating system and the machine, e.g. "Linux x86_64".
std::string platformText();

/// The IPv4 addresses of the machine's interfaces, loopback ones left out, in dotted form.
std::vector<std::string> interfaceIPv4Addresses();

/// The path of the running program: the file it was loaded from where the system names it
/// (Windows), else `argv0` as it was started.
std::string programPath(const std::string& argv0);

/// A socket not inherited by programs the gateway starts, for a library that asks for one; the
/// system's failure value (-1, or INVALID_SOCKET) when none can be made.
NativeSocket openSocket(int family, int type, int protocol);

/// A second descriptor of `socket`, not inherited by programs the gateway starts, for a reload to
/// pass on; -1 when none can be made, and always on Windows, where a reload is a restart.
int duplicateSocket(NativeSocket socket);
/// Closes a descriptor that `duplicateSocket` made or a reload received.
void closeDescriptor(int fd);

/// Sets what a gateway listener needs before its bind: the address may be taken again at once
/// after a restart (but never shared with a live listener), and on Linux an address this machine
/// does not hold yet (a floating one) may be bound.
[[nodiscard]] std::error_code prepareListener(NativeSocket socket);

}  // namespace zgw
