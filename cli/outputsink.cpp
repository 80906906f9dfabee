#include "cli/outputsink.h"

#include "cli/formats.h"

#include <QCoreApplication>

#include <cerrno>

void TOutputSink::OnRecord(const TCycleRecord& Record)
{
    if (FFailed)
        return;
    const std::string line = RecordLine(FFormat, Record) + FEnd;
    if (std::fwrite(line.data(), 1, line.size(), FOut) == line.size() && std::fflush(FOut) == 0)
        return;
    FFailed = true;
    QCoreApplication::exit(OutputFailed(FErr, "the events", errno));
}
