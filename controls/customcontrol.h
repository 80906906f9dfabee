#pragma once

#include "controls/colors.h"

#include <QWidget>

class QPainter;

// Virtual key codes as the controls' key events carry them.
enum : int { VK_BACK = 8, VK_TAB = 9, VK_RETURN = 13, VK_ESCAPE = 27, VK_SPACE = 32 };

// The base of the painted controls: paints through Paint() with antialiasing
// off, turns Qt's input into the hooks and events a control overrides and
// raises (left click on a release inside after a press on it, double click,
// keys by virtual key code, focus), and takes part in accelerator dispatch.
class TCustomControl : public QWidget {
    Q_OBJECT
    // The font's colour; kept as the palette's window-text colour so that
    // child widgets that follow their parent's font take it too.
    Q_PROPERTY(int FontColor READ FontColor WRITE setFontColor)

public:
    explicit TCustomControl(QWidget* parent = nullptr);

    TColor FontColor() const;
    void setFontColor(TColor Value);

    // The control's own flag, not the one inherited from disabled parents.
    bool Enabled() const { return !testAttribute(Qt::WA_ForceDisabled); }

    // Design-time state is given by whoever hosts the control.
    bool Designing() const { return FDesigning; }
    void SetDesigning(bool On);

    // Called once its form has set every stored property (at the first
    // polish, before it is first shown); a form may also call it itself.
    virtual void Loaded() {}

    // Runs OnClick.
    virtual void Click();

    // An accelerator character offered by the window; true when taken,
    // which ends the search.
    virtual bool DialogChar(QChar Char);

signals:
    void OnClick();
    void OnDblClick();
    void OnEnter();
    void OnExit();
    void OnMouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void OnMouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void OnMouseMove(Qt::KeyboardModifiers Shift, int X, int Y);
    // A handler may change or clear (0) the key before the control acts on it.
    void OnKeyDown(int& Key, Qt::KeyboardModifiers Shift);
    void OnKeyUp(int& Key, Qt::KeyboardModifiers Shift);
    void OnKeyPress(QChar& Key);

protected:
    virtual void Paint(QPainter& Canvas) = 0;

    virtual void DblClick();
    virtual void MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    virtual void MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    virtual void KeyDown(int& Key, Qt::KeyboardModifiers Shift);
    virtual void KeyUp(int& Key, Qt::KeyboardModifiers Shift);
    virtual void DoEnter();
    virtual void DoExit();
    // The control's own enabled flag or its font (colour included) changed.
    virtual void EnabledChanged() {}
    virtual void FontChanged() {}
    // Keys the control acts on itself; all others go on to its parents, which
    // is how a window sees the characters its controls do not take.
    virtual bool WantsKey(int Key) const;
    // Drawn over the painted face while the control has the focus, so that
    // a keyboard user sees where the keys go. A control with a mark of its
    // own draws nothing here.
    virtual void PaintFocusMark(QPainter& Canvas);

    bool event(QEvent* Event) override;
    void paintEvent(QPaintEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void keyReleaseEvent(QKeyEvent* Event) override;
    void focusInEvent(QFocusEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;

private:
    bool FDesigning = false;
    bool FClickPending = false;  // a left press on this control awaits its release
};
