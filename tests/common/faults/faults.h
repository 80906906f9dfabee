#pragma once

// Faults in the way of the file system and of inotify, for tests: armed
// through the library's seam (platform/files/faultseam.h), which nothing in
// a program sets.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Makes watches after the first `Count` fail with `Errno`, as if the
// system's limit were reached; negative restores the real limit.
void SetWatchLimitForTesting(int Count, int Errno = ENOSPC);

// Makes the next inotify instance fail to be made with `Errno`; 0
// withdraws it.
void FailInotifyInitForTesting(int Errno);

// Keeps the first `Events` events read from now on and drops the rest of
// that read as an overflowing kernel queue would, once; 0 withdraws it.
void OverflowAfterForTesting(int Events);

// Makes the next read of changes, in whichever backend reads first, fail
// with `Errno`; 0 withdraws it.
void FailNextReadForTesting(int Errno);

// Makes NeedsPolling answer as if every directory at or below `Prefix` were
// on a file system of `Type`; an empty prefix withdraws it.
void SetFileSystemTypeForTesting(const std::string& Prefix, int64_t Type);

// Makes every listing of the directory `Dir` (the directory, however it is
// reached later) fail with `Errno` at its `Nth` read of an entry, after
// Nth - 1 entries other than "." and ".."; `Errno` 0 withdraws it. A
// shortage fails the listing once, as a real one that passes.
void FailListingForTesting(const std::string& Dir, int Nth, int Errno);

// Makes the status call of every listed entry named `Name` fail with
// `Errno` (a directory's only where the listing does not tell its type);
// 0 withdraws it. A shortage fails once, as a real one that passes.
void FailStatForTesting(const std::string& Name, int Errno);

// Runs `Then` just before the status call of every listed entry named
// `Name` (as FailStatForTesting), and of StatEntryAt's and BirthTimeAt's;
// empty withdraws it. Lets a test change the tree between a listing or an
// open and the status.
void BeforeStatForTesting(const std::string& Name, std::function<void()> Then);

// Runs `Then` once the bytes of a file are read for its hash and before its
// status is looked at again: a file that changes while it is hashed. Set it
// while nothing hashes; empty withdraws it.
void AfterHashForTesting(std::function<void(const std::string& Name)> Then);
// Withdraws every fault of the three above.
void ClearReadFaultsForTesting();

// How many looks the poll backends have made and handed over so far.
uint64_t PollLooksForTesting();

}  // namespace platform
