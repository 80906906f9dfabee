#pragma once

// The records on the standard output: text, JSON or the path alone, each
// ending in a line break or, with -0, a NUL.

#include "cli/cyclesink.h"
#include "cli/options.h"

#include <cstdio>

class TOutputSink : public TCycleSink {
public:
    TOutputSink(TOutputFormat Format, char End, std::FILE* out, std::FILE* err)
        : FFormat(Format), FEnd(End), FOut(out), FErr(err)
    {
    }

    // Each record is flushed as it comes: a reader acts on it before the
    // cycle is over.
    void OnRecord(const TCycleRecord& Record) override;
    bool Failed() const override { return FFailed; }

private:
    TOutputFormat FFormat;
    char FEnd;
    std::FILE* FOut;
    std::FILE* FErr;
    bool FFailed = false;
};
