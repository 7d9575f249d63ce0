#pragma once
// The system calls the platform's file code makes, in one table of function
// pointers that holds the real calls. Every file access of the platform
// files goes through it, so a test can put a failing call in the place of
// one entry (a write that finds the disk full, an fsync that meets an I/O
// error) and see what the platform functions above it report, without a
// full disk or a failing one. Internal to the platform and its tests.
//
// Replace entries only while no other thread uses the platform (a test's
// own body); ReplaceSyscall puts the old entry back when it goes.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace ls::platform::sys {

#ifdef _WIN32

// The Win32 file calls; each has the Windows signature, and a failure is a
// FALSE (or INVALID_HANDLE_VALUE) with the code in GetLastError.
struct Syscalls {
  HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* FlushFileBuffers)(HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* MoveFileExW)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* DeleteFileW)(LPCWSTR);
  DWORD(WINAPI* GetFileAttributesW)(LPCWSTR);
  BOOL(WINAPI* GetFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
  BOOL(WINAPI* CreateDirectoryW)(LPCWSTR, LPSECURITY_ATTRIBUTES);
};

#else

// The POSIX calls; each returns and sets errno as the call it stands for.
// open takes its mode always (the real open's is variadic).
struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*ftruncate)(int fd, off_t size);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fchmod)(int fd, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  // Relative to an open folder; openat takes its mode always, as open.
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buffer, size_t size);
  // Linux's openat2 with its resolve flags (RESOLVE_*); -1 with ENOSYS
  // where the kernel (or a sandbox's filter) has no such call.
  int (*openat2)(int dirfd, const char* path, int flags, unsigned long long resolve);
};

#endif

// The one table the platform calls through; it starts with the real calls.
Syscalls& Table();
// The real calls, for a replacement that fails only some of the time.
const Syscalls& RealCalls();

// Puts replacement in the place of one entry of the table for the guard's
// lifetime: ReplaceSyscall guard(Table().write, &FullDisk);
template <class Fn>
class ReplaceSyscall {
 public:
  ReplaceSyscall(Fn& entry, Fn replacement) : entry_(entry), saved_(entry) { entry_ = replacement; }
  ~ReplaceSyscall() { entry_ = saved_; }
  ReplaceSyscall(const ReplaceSyscall&) = delete;
  ReplaceSyscall& operator=(const ReplaceSyscall&) = delete;

 private:
  Fn& entry_;
  Fn saved_;
};

}  // namespace ls::platform::sys
