/*
 * Picks the backend for a watch request: polling when PollAll is set, inotify otherwise.
 */
#include "platform/files/changebackend.h"

#include "platform/files/inotifybackend.h"
#include "platform/files/pollbackend.h"

namespace platform {

std::unique_ptr<TChangeBackend> CreateChangeBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                    std::string& Error)
{
    TChangeRequest request = Request;
    // Trailing slashes go, so "/srv/data//" becomes "/srv/data"; a root of "/" keeps its one
    // slash.
    while (request.Root.size() > 1 && request.Root.back() == '/')
        request.Root.pop_back();
    if (request.PollAll)
        return CreatePollBackend(request, std::move(Handler), TPollCause::Asked, true, 0, Error);
    return CreateInotifyBackend(request, std::move(Handler), Error);
}

}  // namespace platform
