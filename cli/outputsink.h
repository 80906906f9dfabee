#pragma once

// The records on the standard output: text, JSON or the path alone, each
// ending in a line break or, with -0, a NUL.

#include "cli/cyclesink.h"
#include "cli/options.h"

#include <cstdio>
#include <string>

class TOutputSink : public TCycleSink {
public:
    TOutputSink(TOutputFormat Format, char End, std::FILE* out, std::FILE* err)
        : FFormat(Format), FEnd(End), FOut(out), FErr(err)
    {
    }

    ~TOutputSink() override { Flush(); }

    // A cycle's records go out together at its end, in as few writes as
    // the stream takes; a debug line, which belongs to no cycle, at once.
    void OnRecord(const TCycleRecord& Record) override;
    void OnCycleEnd(const TCycle& Cycle) override;
    bool ReadsCycleRecords() const override { return false; }
    // What a cycle under way has put out so far still reaches the reader.
    void OnStop(int Signal) override;
    bool Failed() const override { return FFailed; }

private:
    void Flush();

    TOutputFormat FFormat;
    char FEnd;
    std::FILE* FOut;
    std::FILE* FErr;
    std::string FPending;  // whole records only
    bool FFailed = false;
};
