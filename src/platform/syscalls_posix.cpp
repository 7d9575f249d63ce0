// The table of the POSIX calls the platform's file code makes.
#include "platform/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace ls::platform::sys {
namespace {

int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr Syscalls kReal = {
    &Open,        &::read,  &::write,  &::fsync,  &::close,  &::ftruncate,
    &::lseek,     &::fchmod, &::flock, &::stat,   &::lstat,  &::fstat,
    &::rename,    &::unlink, &::rmdir, &::mkdir,  &::readlink,
};

}  // namespace

Syscalls& Table() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls& RealCalls() { return kReal; }

}  // namespace ls::platform::sys
