#pragma once

// The hash of a file's bytes (XXH3, 64 bits), for telling a real change of
// content from a touch or a rewrite of the same bytes.

#include "platform/files/filerecord.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The hash of the regular file `Name` of the directory open as `DirFd`
// (never followed, never waited on: a FIFO or device is no file to read),
// provided it is still the version `Seen` of its listing and stayed so
// while it was read: its size and modification time the same before and
// after. None for a file larger than `MaxSize`, one that cannot be read
// (EACCES), that is not a regular file, or that changed meanwhile.
std::optional<uint64_t> HashEntryAt(int DirFd, const std::string& Name, const FileIdentity& Seen, uint64_t MaxSize);

}  // namespace platform
