// The system layer on Windows: files through the C runtime's descriptors, Winsock, IP Helper.
// Winsock before windows.h, and before IP Helper, which declares its adapter list only after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <memory>

#include "platform/system.h"
#include "platform/wide_text.h"

namespace zgw {
namespace {

// Full control for SYSTEM and the Administrators group, nothing for anyone else, and nothing
// passed on from the folder.
constexpr wchar_t kPrivateAcl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Callers report errno; the few failures a file call has here map onto it.
void setErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
  }
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

}  // namespace

int ownFileFlags() {
  return _O_NOINHERIT | _O_BINARY;
}

const char* nullDevice() {
  return "NUL";
}

int openPrivateFile(const std::string& path, bool exclusive) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAcl, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    setErrnoFromLastError();
    return -1;
  }
  const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  // Without following a reparse point, so that the text goes into a file of our own.
  const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes,
                                  exclusive ? CREATE_NEW : CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    setErrnoFromLastError();
    return -1;
  }
  // An existing file keeps its old access list on CREATE_ALWAYS: it is replaced here.
  if (!exclusive) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted) ||
        SetSecurityInfo(file, SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, acl, nullptr) != ERROR_SUCCESS) {
      CloseHandle(file);
      errno = EACCES;
      return -1;
    }
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

// Files take their owner from whoever creates them; an administrator's is the usual one.
void keepOwner(int, const std::string&) {}

bool syncFile(int fd) {
  return _commit(fd) == 0;
}

// A rename with MOVEFILE_WRITE_THROUGH is durable once it returns.
void syncDirectory(const std::string&) {}

bool replaceFile(const std::string& source, const std::string& target) {
  if (MoveFileExW(widen(source).c_str(), widen(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  setErrnoFromLastError();
  return false;
}

// Windows sets no per-process limit on sockets.
char* mapPages(std::size_t size) {
  return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmapPages(char* pages, std::size_t) {
  VirtualFree(pages, 0, MEM_RELEASE);
}

void raiseDescriptorLimit() {}

std::string platformText() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "Windows x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "Windows arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "Windows x86";
    default:
      return "Windows unknown";
  }
}

std::vector<std::string> interfaceIPv4Addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<char[]>(size);
    status = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (status != NO_ERROR) return {};
  std::vector<std::string> out;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
      char text[INET_ADDRSTRLEN];
      if (v4->sin_family != AF_INET || (ntohl(v4->sin_addr.s_addr) >> 24) == 127 ||
          inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) {
        continue;
      }
      out.emplace_back(text);
    }
  }
  return out;
}

// The service manager starts the program with whatever name it was registered under; the
// module's own path is the one that holds the settings.
std::string programPath(const std::string& argv0) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return argv0;
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

NativeSocket openSocket(int family, int type, int protocol) {
  return WSASocketW(family, type, protocol, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int duplicateSocket(NativeSocket /*socket*/) {
  return -1;
}

void closeDescriptor(int /*fd*/) {}

// Windows lets a second socket bind a port in use when the first has SO_REUSEADDR; exclusive
// use refuses that, and a restarted gateway can still bind while old connections linger.
std::error_code prepareListener(NativeSocket socket) {
  const BOOL on = TRUE;
  if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return {WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace zgw
