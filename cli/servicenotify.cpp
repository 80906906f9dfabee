#include "cli/servicenotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

void TServiceStatus::Count(TVoNotifierExplain Reason)
{
    if (Reason < FCounts.size() && Reason != neDebug)
        ++FCounts[Reason];
}

void TServiceStatus::Ready(long long Files)
{
    FReady = true;
    Send("READY=1\nSTATUS=" + Status(Files));
}

void TServiceStatus::Health(const std::string& Health, long long Files)
{
    if (Health == FHealth)
        return;
    FHealth = Health;
    // Before READY=1 the health is only stored; Ready() then sends it in its own status.
    if (FReady)
        Send("STATUS=" + Status(Files));
}

void TServiceStatus::CycleEnded(long long Files)
{
    FLast = FCounts;
    FCounts = {};
    FCycled = true;
    Send("STATUS=" + Status(Files));
}

void TServiceStatus::Stopping()
{
    Send("STOPPING=1");
}

std::string FilesText(long long Files)
{
    return std::to_string(Files) + (Files == 1 ? " file" : " files");
}

std::string TServiceStatus::Status(long long Files) const
{
    std::string status = (FHealth == "watching" ? "watching " : FHealth + "; ") + FilesText(Files) + "; ";
    if (!FCycled)
        return status + "no changes reported yet";
    status += "last cycle: " + std::to_string(FLast[neNew]) + " new, " + std::to_string(FLast[neDeleted]) +
              " deleted, " + std::to_string(FLast[neChanged]) + " changed";
    // Only --renames makes them: the line stays as it was without.
    if (FLast[neRenamed] > 0)
        status += ", " + std::to_string(FLast[neRenamed]) + " renamed";
    return status;
}

void TServiceStatus::Send(const std::string& State)
{
    const int r = sd_notify(0, State.c_str());
    // sd_notify returns 0 when NOTIFY_SOCKET is unset, so only a negative errno counts as failure.
    if (r >= 0 || FWarned)
        return;
    FWarned = true;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    std::fprintf(FErr, "sentrel-watch: telling the service manager through %s: %s\n", socket ? socket : "NOTIFY_SOCKET",
                 std::strerror(-r));
    std::fflush(FErr);
}
