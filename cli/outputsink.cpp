#include "cli/outputsink.h"

#include "cli/formats.h"

#include <QCoreApplication>

#include <cerrno>

namespace {

// A cycle of a million records does not wait whole in memory.
constexpr size_t kMostPending = 1 << 20;

}  // namespace

void TOutputSink::OnRecord(const TCycleRecord& Record)
{
    if (FFailed)
        return;
    AppendRecordLine(FPending, FFormat, Record, FEnd);
    if (Record.Reason == neDebug || FPending.size() >= kMostPending)
        Flush();
}

void TOutputSink::OnCycleEnd(const TCycle&)
{
    Flush();
}

void TOutputSink::OnStop(int)
{
    Flush();
}

void TOutputSink::Flush()
{
    if (FFailed || FPending.empty())
        return;
    const bool written = std::fwrite(FPending.data(), 1, FPending.size(), FOut) == FPending.size();
    FPending.clear();
    if (written && std::fflush(FOut) == 0)
        return;
    FFailed = true;
    QCoreApplication::exit(OutputFailed(FErr, "the events", errno));
}
