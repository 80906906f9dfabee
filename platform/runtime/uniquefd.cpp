#include "platform/runtime/uniquefd.h"

#include <unistd.h>

#include <utility>

namespace platform {

UniqueFd::~UniqueFd()
{
    Close();
}

UniqueFd::UniqueFd(UniqueFd&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& Other) noexcept
{
    if (this != &Other) {
        Close();
        FFd = std::exchange(Other.FFd, -1);
    }
    return *this;
}

int UniqueFd::Close()
{
    if (FFd < 0)
        return 0;
    // Never retried, even on EINTR: Linux has released the number already.
    return ::close(std::exchange(FFd, -1));
}

}  // namespace platform
