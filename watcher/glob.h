#pragma once

// Kept for the files that still include it: the patterns and the filter
// now have headers of their own.

#include "watcher/gitignore.h"
#include "watcher/pathfilter.h"
