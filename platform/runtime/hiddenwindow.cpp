/*
 * Carries messages as Qt events: each post queues one for the receiver, whose thread unwraps it in
 * event() and calls the window method, while a window deallocated during that call is only marked
 * and freed afterwards.
 */
#include "platform/runtime/hiddenwindow.h"

#include "platform/runtime/exceptionreport.h"

#include <QCoreApplication>
#include <QEvent>

namespace platform {

namespace {

QEvent::Type MessageEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class TMessageEvent : public QEvent {
public:
    explicit TMessageEvent(const TMessage& Message) : QEvent(MessageEventType()), FMessage(Message) {}
    TMessage FMessage;
};

}  // namespace

THiddenWindow::THiddenWindow(TWndMethod Method) : FMethod(std::move(Method))
{
    MessageEventType();  // registered before any thread posts
}

THiddenWindow::~THiddenWindow() = default;

void THiddenWindow::PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam)
{
    // Qt's queue owns the event once posted and deletes it after delivery or removal.
    auto* event = new TMessageEvent({Msg, WParam, LParam, 0});
    FPosts.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, event);
}

void THiddenWindow::RemovePostedMessages()
{
    QCoreApplication::removePostedEvents(this, MessageEventType());
}

intptr_t THiddenWindow::DefWindowProc(const TMessage&)
{
    return 0;
}

bool THiddenWindow::event(QEvent* Event)
{
    FPosts.load(std::memory_order_acquire);
    if (Event->type() != MessageEventType())
        return QObject::event(Event);
    // A marked window can still get here from an event loop its handler runs; the message is then
    // dropped.
    if (FDeallocated || !FMethod)
        return true;
    ++FDispatching;
    try {
        FMethod(static_cast<TMessageEvent*>(Event)->FMessage);
    } catch (...) {
        // Nothing may unwind through the event loop.
        HandleException(nullptr);
    }
    // With a second message delivered inside the first, the depth goes 2, 1, 0: freeing at 1 would
    // destroy FMethod while the outer call still runs in it. Not a plain delete, as this object's
    // event() is still on the stack.
    if (--FDispatching == 0 && FDeallocated)
        deleteLater();
    return true;
}

HWND AllocateHWnd(TWndMethod Method)
{
    return new THiddenWindow(std::move(Method));
}

void DeallocateHWnd(HWND Window)
{
    if (!Window)
        return;
    Window->RemovePostedMessages();
    if (Window->FDispatching > 0) {
        Window->FDeallocated = true;  // freed when its method returns
        return;
    }
    delete Window;
}

}  // namespace platform
