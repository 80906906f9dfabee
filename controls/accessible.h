#pragma once

#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

class TLogList;
class TVoColorButton;
class TVoUpDown;

// What assistive tools (screen readers over AT-SPI) learn of the painted
// controls: a push button that can be pressed, a spin box with its value,
// a pane, and the log as a list whose lines are its items. Installed once,
// by the first control made.
void InstallControlsAccessibility();

// Installs Factory with Qt's accessibility once, however often it is asked
// (each control's constructor asks).
void InstallAccessibleFactoryOnce(QAccessible::InterfaceFactory Factory);

class TColorButtonAccessible : public QAccessibleWidget {
public:
    explicit TColorButtonAccessible(TVoColorButton* Button);
    QString text(QAccessible::Text Kind) const override;
    QAccessible::State state() const override;
    QStringList actionNames() const override;
    void doAction(const QString& Action) override;

private:
    TVoColorButton* Button() const;
};

class TUpDownAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TUpDownAccessible(TVoUpDown* UpDown);
    QString text(QAccessible::Text Kind) const override;
    void* interface_cast(QAccessible::InterfaceType Type) override;
    QStringList actionNames() const override;
    void doAction(const QString& Action) override;

    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& Value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

private:
    TVoUpDown* UpDown() const;
};

// The log's lines are no objects of their own: each item is made when a tool
// first asks for it, registered with Qt's accessibility, and kept (a line
// never changes) until the list's interface goes.
class TLogListAccessible : public QAccessibleWidget {
public:
    explicit TLogListAccessible(TLogList* List);
    ~TLogListAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int Index) const override;
    int indexOfChild(const QAccessibleInterface* Child) const override;
    QAccessibleInterface* childAt(int X, int Y) const override;

    TLogList* List() const;

private:
    mutable QHash<int, QAccessible::Id> FItems;
};
