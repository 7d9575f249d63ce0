// The table of the POSIX calls the platform's file code makes.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstdio>

namespace ls::platform::sys {
namespace {

// Wraps the variadic open so its address fits the table's fixed three-argument entry; the mode
// goes along even without O_CREAT, where open ignores it.
int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

// open_how is zeroed, so its mode is 0; without SYS_openat2 in the headers it fails with ENOSYS,
// as a kernel lacking the call would.
int OpenAt2(int dirfd, const char* path, int flags, unsigned long long resolve) {
#ifdef SYS_openat2
  // glibc has no wrapper for it (2.36).
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd, (void)path, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

// Filled by position, so the entries must follow the field order of Syscalls.
constexpr Syscalls kReal = {
    &Open,        &::read,  &::write,  &::fsync,  &::close,  &::ftruncate,
    &::lseek,     &::fchmod, &::flock, &::stat,   &::lstat,  &::fstat,
    &::rename,    &::unlink, &::rmdir, &::mkdir,  &::readlink,
    &OpenAt,      &::readlinkat, &OpenAt2,
};

}  // namespace

// A mutable copy of kReal that replacements change one entry at a time, while RealCalls keeps the
// originals.
Syscalls& Table() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls& RealCalls() { return kReal; }

}  // namespace ls::platform::sys
