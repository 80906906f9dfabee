#pragma once

// Sole owner of one file descriptor: it is closed when the owner goes, on
// every way out, unless Close took it first.

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int Fd) : FFd(Fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& Other) noexcept;
    UniqueFd& operator=(UniqueFd&& Other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    // Closes now and returns close()'s result, so that a failed close (a
    // delayed write error) can be seen; 0 when nothing was held.
    int Close();

private:
    int FFd = -1;
};

}  // namespace platform
