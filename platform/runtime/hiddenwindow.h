#pragma once

// A receiver of posted messages that has no window on screen: messages posted
// to it from any thread are handed to its window method in the thread that
// created it, by that thread's event loop.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>

namespace platform {

struct TMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

using TWndMethod = std::function<void(TMessage& Message)>;

class THiddenWindow : public QObject {
    Q_OBJECT
public:
    explicit THiddenWindow(TWndMethod Method);
    ~THiddenWindow() override;

    // Any thread. Queues the message behind what is already posted to the
    // creating thread. Must not race with the window's deallocation.
    void PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam);

    // Withdraws every message posted to this window and not yet delivered.
    void RemovePostedMessages();

    // The default handling of a message nobody wants: nothing, result 0.
    static intptr_t DefWindowProc(const TMessage& Message);

protected:
    bool event(QEvent* Event) override;

private:
    friend void DeallocateHWnd(THiddenWindow* Window);

    TWndMethod FMethod;
    // Published with release before each post and read with acquire on
    // delivery: Qt's own queue lock is invisible to ThreadSanitizer.
    std::atomic<uint32_t> FPosts{0};
    int FDispatching = 0;  // nesting depth: a handler may pump the event loop
    bool FDeallocated = false;
};

using HWND = THiddenWindow*;

HWND AllocateHWnd(TWndMethod Method);

// Frees the window and every message still queued for it. Called from inside
// the window's own method (a handler that stops its timer), the window stops
// taking messages at once and is freed once that method has returned.
void DeallocateHWnd(HWND Window);

}  // namespace platform
