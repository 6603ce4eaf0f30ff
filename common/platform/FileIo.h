#pragma once
// Small POSIX file helpers shared by the profile store and data protection.
// All of them retry on EINTR, never throw, and leave errno set on failure.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// Writes all nBytes or fails.
bool WriteAllFd(int fd, const void* pData, size_t nBytes);
// Reads from the current position to the end of the file into out. Fails with
// EFBIG when the file holds more than nMaxBytes.
bool ReadAllFd(int fd, size_t nMaxBytes, std::string& out);
// Creates path and any missing parents with mode (existing folders are left as
// they are); true when path is a folder afterwards.
bool CreateDirectoryTree(const std::string& path, mode_t mode = 0700);
// fsync of a folder, so that a rename or link inside it is durable.
bool SyncDirectory(const std::string& path);
// Folder part of a path ("/a/b" -> "/a", "b" -> ".", "/b" -> "/").
std::string DirectoryOf(std::string_view path);

}  // namespace orvex
