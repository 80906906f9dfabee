/*
 * Lets screen readers and other accessibility clients read and operate the painted controls
 * through Qt's accessibility interfaces. Qt hands a class name and an object to the registered
 * factory, which picks the matching adapter or declines. The adapters keep no copy of a control's
 * state: each query reads the live widget, and presses and steps go through the control's own
 * methods. The log's adapter also makes one child per line, on first request, and keeps the ids of
 * these children until its own destruction.
 */
#include "controls/accessible.h"

#include "controls/loglist.h"
#include "controls/vocolorbutton.h"
#include "controls/voupdown.h"

#include <QScrollBar>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Takes the caption by value, so the mark is removed from a copy and the control's own caption
// keeps it.
QString StripAmpersand(QString S)
{
    DeleteFirstAmpersand(S);
    return S;
}

// One line of the log. It refers to its list by pointer, so a line whose
// list is gone answers as invalid rather than reading freed memory.
class TLogLineAccessible : public QAccessibleInterface {
public:
    // Stands for a position in the list, not for a particular text: if the lines shift, the same
    // object reads whatever is now at Row.
    TLogLineAccessible(TLogList* List, int Row) : FList(List), FRow(Row) {}

    // Also turns invalid when the list shrinks: with 5 lines left, the object for row 7 is
    // invalid, and it is valid again once the list has 8.
    bool isValid() const override { return FList && FRow < FList->Count(); }
    // A line has no QObject of its own, so it is found again by its registered id, not through an
    // object.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return FList ? QAccessible::queryAccessibleInterface(FList)->window() : nullptr; }
    QAccessibleInterface* parent() const override { return FList ? QAccessible::queryAccessibleInterface(FList) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text Kind) const override
    {
        return isValid() && Kind == QAccessible::Name ? FList->Line(FRow) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect R = FList->RowRect(FRow);
        // The row's rectangle is relative to the viewport, while accessibility clients expect
        // screen coordinates.
        return QRect(FList->viewport()->mapToGlobal(R.topLeft()), R.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State S;
        if (!isValid()) {
            S.invalid = true;
            return S;
        }
        S.selectable = true;
        S.focusable = true;
        S.readOnly = true;
        S.selected = FList->IsSelected(FRow);
        S.focused = FList->hasFocus() && FList->CurrentRow() == FRow;
        // The extra row counts a line partly shown at the bottom: with TopRow 10 and VisibleRows
        // 5, rows 10 to 15 are in view.
        const bool InView = FRow >= FList->TopRow() && FRow < FList->TopRow() + FList->VisibleRows() + 1;
        S.offscreen = !InView;
        S.invisible = !FList->isVisible();
        return S;
    }
    int Row() const { return FRow; }

private:
    QPointer<TLogList> FList;
    int FRow;
};

// Qt asks with the object's class name and then those of its base classes, so a subclass without
// an adapter gets its base's. Null leaves the object to other factories. The names must match the
// casts, which are unchecked.
QAccessibleInterface* Factory(const QString& ClassName, QObject* Object)
{
    if (!Object || !Object->isWidgetType())
        return nullptr;
    if (ClassName == QLatin1String("TVoColorButton"))
        return new TColorButtonAccessible(static_cast<TVoColorButton*>(Object));
    if (ClassName == QLatin1String("TVoUpDown"))
        return new TUpDownAccessible(static_cast<TVoUpDown*>(Object));
    if (ClassName == QLatin1String("TLogList"))
        return new TLogListAccessible(static_cast<TLogList*>(Object));
    if (ClassName == QLatin1String("TVoPanel"))
        return new QAccessibleWidget(static_cast<QWidget*>(Object), QAccessible::Pane);
    return nullptr;
}

}  // namespace

void InstallAccessibleFactoryOnce(QAccessible::InterfaceFactory Factory)
{
    static std::mutex Lock;
    static std::vector<QAccessible::InterfaceFactory> Installed;
    // Held over both the search and the insertion, so two threads cannot both find the same
    // factory missing.
    const std::lock_guard Hold(Lock);
    if (std::find(Installed.begin(), Installed.end(), Factory) != Installed.end())
        return;
    Installed.push_back(Factory);
    QAccessible::installFactory(Factory);
}

void InstallControlsAccessibility()
{
    InstallAccessibleFactoryOnce(Factory);
}

// --- the colour button ---------------------------------------------------------

TColorButtonAccessible::TColorButtonAccessible(TVoColorButton* Button)
    : QAccessibleWidget(Button, QAccessible::Button)
{
}

TVoColorButton* TColorButtonAccessible::Button() const
{
    // The cast holds because the constructor accepts nothing but a TVoColorButton.
    return static_cast<TVoColorButton*>(widget());
}

QString TColorButtonAccessible::text(QAccessible::Text Kind) const
{
    // An accessible name set on the widget wins; the caption serves only when there is none.
    if (Kind == QAccessible::Name && widget()->accessibleName().isEmpty())
        return StripAmpersand(Button()->Caption());
    return QAccessibleWidget::text(Kind);
}

QAccessible::State TColorButtonAccessible::state() const
{
    QAccessible::State S = QAccessibleWidget::state();
    S.focusable = Button()->TabStop();
    S.pressed = Button()->DrawState() == TVoColorButton::bdDown;
    return S;
}

QStringList TColorButtonAccessible::actionNames() const
{
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
}

void TColorButtonAccessible::doAction(const QString& Action)
{
    // A press while the button is disabled goes to the base class and never reaches Click().
    if (Action == pressAction() && Button()->Enabled())
        Button()->Click();
    else
        QAccessibleWidget::doAction(Action);
}

// --- the up-down -----------------------------------------------------------------

TUpDownAccessible::TUpDownAccessible(TVoUpDown* UpDown) : QAccessibleWidget(UpDown, QAccessible::SpinBox) {}

TVoUpDown* TUpDownAccessible::UpDown() const
{
    return static_cast<TVoUpDown*>(widget());
}

QString TUpDownAccessible::text(QAccessible::Text Kind) const
{
    if (Kind == QAccessible::Value)
        return QString::number(UpDown()->Position());
    return QAccessibleWidget::text(Kind);
}

void* TUpDownAccessible::interface_cast(QAccessible::InterfaceType Type)
{
    // The cast must come before the conversion to void*: the value interface is a separate base
    // whose address may differ from this, and the caller casts the pointer straight back to that
    // type.
    if (Type == QAccessible::ValueInterface)
        return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(Type);
}

QStringList TUpDownAccessible::actionNames() const
{
    return QStringList{increaseAction(), decreaseAction()} + QAccessibleWidget::actionNames();
}

void TUpDownAccessible::doAction(const QString& Action)
{
    // Stops the inherited actions too, not just the steps.
    if (!UpDown()->isEnabled())
        return;
    if (Action == increaseAction())
        UpDown()->Step(updUp);
    else if (Action == decreaseAction())
        UpDown()->Step(updDown);
    else
        QAccessibleWidget::doAction(Action);
}

QVariant TUpDownAccessible::currentValue() const
{
    return UpDown()->Position();
}

// Does nothing while the control is disabled. A Value that cannot be converted to a number arrives
// as 0, which is what toInt gives then.
void TUpDownAccessible::setCurrentValue(const QVariant& Value)
{
    // Through the proposals, so that whoever refuses a key refuses this too.
    if (UpDown()->isEnabled())
        UpDown()->StepTo(Value.toInt());
}

QVariant TUpDownAccessible::maximumValue() const
{
    return UpDown()->Max();
}

QVariant TUpDownAccessible::minimumValue() const
{
    return UpDown()->Min();
}

QVariant TUpDownAccessible::minimumStepSize() const
{
    return 1;
}

// --- the log -------------------------------------------------------------------

TLogListAccessible::TLogListAccessible(TLogList* List) : QAccessibleWidget(List, QAccessible::List) {}

TLogListAccessible::~TLogListAccessible()
{
    // The lines were registered by child(), so they are deleted through their ids, which also
    // takes them out of Qt's registry.
    for (const QAccessible::Id Id : std::as_const(FItems))
        QAccessible::deleteAccessibleInterface(Id);
}

TLogList* TLogListAccessible::List() const
{
    return static_cast<TLogList*>(widget());
}

int TLogListAccessible::childCount() const
{
    return List()->Count();
}

QAccessibleInterface* TLogListAccessible::child(int Index) const
{
    // Checked before the lookup, since FItems may still hold a line whose row has gone; that entry
    // is used again if the list grows back.
    if (Index < 0 || Index >= List()->Count())
        return nullptr;
    if (const auto Found = FItems.constFind(Index); Found != FItems.cend())
        return QAccessible::accessibleInterface(*Found);
    auto* Item = new TLogLineAccessible(List(), Index);
    // Registering yields the id that later calls and the destructor use to reach this object.
    FItems.insert(Index, QAccessible::registerAccessibleInterface(Item));
    return Item;
}

int TLogListAccessible::indexOfChild(const QAccessibleInterface* Child) const
{
    // The role and parent tests come before the unchecked cast below, so that a foreign interface
    // is answered with -1.
    if (!Child || Child->role() != QAccessible::ListItem || Child->parent() != this)
        return -1;
    return static_cast<const TLogLineAccessible*>(Child)->Row();
}

QAccessibleInterface* TLogListAccessible::childAt(int X, int Y) const
{
    // The point comes in screen coordinates and RowAt is asked in the viewport's. A negative row
    // means no child, and child() checks the upper end.
    const int Row = List()->RowAt(List()->viewport()->mapFromGlobal(QPoint(X, Y)));
    return Row >= 0 ? child(Row) : nullptr;
}
