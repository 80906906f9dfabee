#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

enum TComponentStateFlag : uint8_t { csDesigning, csDestroying };
using TComponentState = uint8_t;  // bit n for the flag of ordinal n

inline constexpr TComponentState ComponentFlag(TComponentStateFlag f)
{
    return static_cast<TComponentState>(1u << f);
}

using TObject = QObject;

// The plain event of components: called with the component that raises it.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A QObject that knows whether it is being designed or destroyed. An owned
// component is a QObject child of its owner and goes with it.
class TComponent : public QObject {
    Q_OBJECT
public:
    explicit TComponent(TComponent* AOwner = nullptr) : QObject(AOwner) {}
    explicit TComponent(QObject* AOwner) : QObject(AOwner) {}

    TComponentState ComponentState() const { return FComponentState; }
    bool Designing() const { return FComponentState & ComponentFlag(csDesigning); }
    bool Destroying() const { return FComponentState & ComponentFlag(csDestroying); }

    // Design-time state is given by whoever hosts the component; the program
    // itself never sets it.
    void SetDesigning(bool on) { SetFlag(csDesigning, on); }

protected:
    void SetFlag(TComponentStateFlag f, bool on)
    {
        if (on)
            FComponentState |= ComponentFlag(f);
        else
            FComponentState &= static_cast<TComponentState>(~ComponentFlag(f));
    }

private:
    TComponentState FComponentState = 0;
};
