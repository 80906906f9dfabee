#include "controls/accel.h"

#include "controls/customcontrol.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

namespace {

QChar HotKey(const QString& Caption)
{
    QChar Hot;
    for (qsizetype I = 0; I + 1 < Caption.size(); ++I) {
        if (Caption[I] != u'&')
            continue;
        ++I;  // a pair "&&" is skipped whole
        if (Caption[I] != u'&')
            Hot = Caption[I];
    }
    return Hot;
}

QChar TypedChar(const QKeyEvent* Event)
{
    if (!Event->text().isEmpty() && Event->text().front().isPrint())
        return Event->text().front();
    // With Alt some platforms send no text.
    if (Event->key() > Qt::Key_Space && Event->key() <= Qt::Key_AsciiTilde)
        return QChar(Event->key());
    return {};
}

bool Offer(QWidget* Window, QChar Char)
{
    // Depth first, so a container's controls come right after it; hidden
    // controls are asked too, only their enabled flag counts.
    if (auto* Self = qobject_cast<TCustomControl*>(Window); Self && Self->DialogChar(Char))
        return true;
    for (TCustomControl* Control : Window->findChildren<TCustomControl*>())
        if (Control->window() == Window && Control->DialogChar(Char))
            return true;
    return false;
}

class DialogCharDispatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() != QEvent::KeyPress || !Watched->isWidgetType())
            return false;
        auto* Widget = static_cast<QWidget*>(Watched);
        auto* Key = static_cast<QKeyEvent*>(Event);
        const QChar Char = TypedChar(Key);
        if (Char.isNull())
            return false;
        const auto Mods = Key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (Mods == Qt::AltModifier) {
            if (Char == u' ')
                return false;
        } else if (Mods == Qt::NoModifier) {
            // The window sees the event only after every widget below it
            // has declined it.
            if (!Widget->isWindow())
                return false;
        } else {
            return false;
        }
        return Offer(Widget->window(), Char);
    }
};

}  // namespace

bool IsAccel(QChar Char, const QString& Caption)
{
    const QChar Hot = HotKey(Caption);
    return !Hot.isNull() && Char.toUpper() == Hot.toUpper();
}

void InstallDialogCharDispatch()
{
    static QPointer<DialogCharDispatch> Dispatch;
    if (Dispatch || !qApp)
        return;
    Dispatch = new DialogCharDispatch(qApp);
    qApp->installEventFilter(Dispatch);
}
