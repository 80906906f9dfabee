#include "platform/runtime/uniquefd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using platform::UniqueFd;

namespace {

// Two connected sockets: the test hands one end to a UniqueFd and reads from
// the other, which sees the end of data exactly when the first is closed.
class Pair {
public:
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FFds), 0); }
    ~Pair() { ::close(FFds[1]); }
    int Owned() const { return FFds[0]; }
    bool OwnedEndClosed() const
    {
        char c;
        return ::read(FFds[1], &c, 1) == 0;
    }

private:
    int FFds[2] = {-1, -1};
};

}  // namespace

TEST(UniqueFd, ClosesWhenItGoes)
{
    Pair p;
    {
        UniqueFd fd(p.Owned());
        EXPECT_TRUE(fd.Valid());
        EXPECT_FALSE(p.OwnedEndClosed());
    }
    EXPECT_TRUE(p.OwnedEndClosed());
}

TEST(UniqueFd, CloseReportsAndReleases)
{
    Pair p;
    UniqueFd fd(p.Owned());
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd.Valid());
    EXPECT_TRUE(p.OwnedEndClosed());
    EXPECT_EQ(fd.Close(), 0) << "nothing held, nothing closed";

    UniqueFd stale(1 << 24);  // beyond any descriptor limit: never open
    errno = 0;
    EXPECT_EQ(stale.Close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.Valid());
}

TEST(UniqueFd, MovesHandOverOwnership)
{
    Pair p;
    UniqueFd first(p.Owned());
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());  // the moved-from state is what is tested
    EXPECT_EQ(second.Get(), p.Owned());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), p.Owned());
    EXPECT_FALSE(p.OwnedEndClosed());
    third = UniqueFd();  // assigning closes what was held
    EXPECT_TRUE(p.OwnedEndClosed());
}
