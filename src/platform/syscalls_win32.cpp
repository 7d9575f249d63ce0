// The table of the Win32 file calls the platform's file code makes.
#include "platform/syscalls.h"

namespace ls::platform::sys {
namespace {

const Syscalls kReal = {
    &::CreateFileW, &::ReadFile,           &::WriteFile,
    &::FlushFileBuffers, &::CloseHandle,   &::MoveFileExW,
    &::DeleteFileW, &::GetFileAttributesW, &::GetFileInformationByHandle,
    &::CreateDirectoryW,
};

}  // namespace

Syscalls& Table() {
  static Syscalls table = kReal;
  return table;
}

const Syscalls& RealCalls() { return kReal; }

}  // namespace ls::platform::sys
