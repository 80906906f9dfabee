#pragma once

#include "controls/canvas.h"
#include "controls/customcontrol.h"

#include <QMimeData>
#include <QPixmap>
#include <QPointer>

#include <cstdint>

// A push button that paints itself: a black outline, a face in its own
// colour, a bevel in two shades of it, an optional picture and the caption at
// one of nine places. Looks up, pressed (bevel inverted, caption 2 pixels
// right and down in a darker colour) or disabled (caption embossed). Clicks
// on a left release over it, on the release of Space or Enter while focused
// and on its accelerator character.
class TVoColorButton : public TCustomControl {
    Q_OBJECT
    Q_PROPERTY(TAlignment Alignment READ Alignment WRITE setAlignment)
    Q_PROPERTY(TButtonBevel BevelStyle READ BevelStyle WRITE setBevelStyle)
    Q_PROPERTY(int BevelSize READ BevelSize WRITE setBevelSize)
    Q_PROPERTY(bool BlackBorder READ BlackBorder WRITE setBlackBorder)
    Q_PROPERTY(int BlackSize READ BlackSize WRITE setBlackSize)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(int Color READ Color WRITE setColor)
    Q_PROPERTY(QPixmap Picture READ Picture WRITE setPicture)
    Q_PROPERTY(int Spacing READ Spacing WRITE setSpacing)
    // A set of TButtonStyles: bit n for the member of ordinal n.
    Q_PROPERTY(int Style READ Style WRITE setStyle)
    Q_PROPERTY(bool TabStop READ TabStop WRITE setTabStop)
    Q_PROPERTY(int DragCursor READ DragCursor WRITE setDragCursor)
    Q_PROPERTY(TDragMode DragMode READ DragMode WRITE setDragMode)

public:
    // Where the caption goes; the picture goes where the caption does not.
    enum TAlignment : std::uint8_t {
        alTopLeft, alTopCenter, alTopRight,
        alMiddleLeft, alMiddleCenter, alMiddleRight,
        alBottomLeft, alBottomCenter, alBottomRight
    };
    Q_ENUM(TAlignment)
    enum TButtonBevel : std::uint8_t { bbLowered, bbNone, bbRaised };
    Q_ENUM(TButtonBevel)
    enum TButtonStyles : std::uint8_t { bsAutoSize, bsCenter, bsStretch, bsShowFocus, bsShowKey };
    Q_ENUM(TButtonStyles)
    using TButtonStyle = std::uint8_t;
    enum TButtonDrawState : std::uint8_t { bdUp, bdDown, bdDisabled };
    Q_ENUM(TButtonDrawState)

    static constexpr TButtonStyle Bit(TButtonStyles S) { return TButtonStyle(1u << S); }

    // dmAutomatic: pressing the left button and moving starts a drag of the
    // button; dmManual: only BeginDrag does.
    enum TDragMode : std::uint8_t { dmManual, dmAutomatic };
    Q_ENUM(TDragMode)
    enum TDragState : std::uint8_t { dsDragEnter, dsDragLeave, dsDragMove };
    Q_ENUM(TDragState)
    // Cursor numbers as the forms give them; crDrag is the default.
    enum : int { crDrag = -12 };

    explicit TVoColorButton(QWidget* parent = nullptr);

    // Every setter repaints at once; Spacing and Style only when they change.
    TAlignment Alignment() const { return FAlignment; }
    void setAlignment(TAlignment Value);
    TButtonBevel BevelStyle() const { return FBevelStyle; }
    void setBevelStyle(TButtonBevel Value);
    int BevelSize() const { return FBevelSize; }
    void setBevelSize(int Value);  // held at 1 or more
    bool BlackBorder() const { return FBlackBorder; }
    void setBlackBorder(bool Value);
    int BlackSize() const { return FBlackSize; }
    void setBlackSize(int Value);
    QString Caption() const { return FCaption; }
    void setCaption(const QString& Value);
    TColor Color() const { return FColor; }
    void setColor(TColor Value);
    QPixmap Picture() const { return FPicture; }
    void setPicture(const QPixmap& Value);
    int Spacing() const { return FSpacing; }
    void setSpacing(int Value);  // held at 0 or more
    TButtonStyle Style() const { return FStyle; }
    void setStyle(TButtonStyle Value);
    bool TabStop() const { return focusPolicy() != Qt::NoFocus; }
    void setTabStop(bool Value);
    // The cursor over a target that accepts the button. Qt's drag shows its
    // move cursor, which is crDrag's; another value is kept for the form.
    int DragCursor() const { return FDragCursor; }
    void setDragCursor(int Value) { FDragCursor = Value; }
    TDragMode DragMode() const { return FDragMode; }
    void setDragMode(TDragMode Value) { FDragMode = Value; }

    TButtonDrawState DrawState() const { return FDrawState; }

    void Loaded() override;
    bool DialogChar(QChar Char) override;

    // Drags the button with Qt's drag and drop and returns when it is
    // dropped or given up, after OnEndDrag. Immediate starts at once; else
    // at the next move of the held left button beyond Qt's start distance.
    void BeginDrag(bool Immediate);
    bool Dragging() const { return FDragPending; }
    // What a drag of this button carries; a target learns the source and
    // tells back where the drop went.
    QMimeData* MakeDragData();
    // Ends a drag that carried Data: OnEndDrag with the target that took the
    // drop and the point in it, or none and 0, 0.
    void EndDrag(const QMimeData* Data);

signals:
    // While a dragged control moves over the button. Accept is true when a
    // handler is connected; the handler says whether a drop is welcome.
    void OnDragOver(QObject* Source, int X, int Y, TDragState State, bool& Accept);
    // A dragged control was dropped on the button.
    void OnDragDrop(QObject* Source, int X, int Y);
    // A drag of this button ended, dropped on Target or given up (none).
    void OnEndDrag(QObject* Target, int X, int Y);

protected:
    void Paint(QPainter& Canvas) override;
    void MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void KeyDown(int& Key, Qt::KeyboardModifiers Shift) override;
    void KeyUp(int& Key, Qt::KeyboardModifiers Shift) override;
    void DoEnter() override;
    void DoExit() override;
    void EnabledChanged() override;
    void FontChanged() override;
    bool WantsKey(int Key) const override;
    // Its focus rectangle is a matter of Style (bsShowFocus), drawn by Paint.
    void PaintFocusMark(QPainter&) override {}
    void mouseMoveEvent(QMouseEvent* Event) override;
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dragMoveEvent(QDragMoveEvent* Event) override;
    void dragLeaveEvent(QDragLeaveEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;

private:
    void PaintCaption(QPainter& Canvas, int Offset);
    void SetDrawState(TButtonDrawState Value);
    bool AcceptsDrag(QDragMoveEvent* Event, TDragState State);

    TAlignment FAlignment = alMiddleCenter;
    TButtonBevel FBevelStyle = bbRaised;
    int FBevelSize = 2;
    TColor FColor = 50298880;
    QPixmap FPicture;
    int FSpacing = 2;
    TButtonStyle FStyle = Bit(bsCenter) | Bit(bsShowKey);
    bool FBlackBorder = true;
    int FBlackSize = 1;
    bool FFocused = false;
    TButtonDrawState FDrawState = bdUp;
    QString FCaption;
    int FDragCursor = crDrag;
    TDragMode FDragMode = dmManual;
    bool FDragPending = false;       // a drag waits for the mouse to move
    QPoint FDragStart;
    QPointer<QObject> FDragOverSource;  // the source of the drag over the button
    bool FDragAccepted = false;         // the handler's last answer
};

// The data of a control's drag: the control itself, and once dropped, the
// target and the point in it. In-process only: the MIME format names no
// data another program could use.
class TControlDragData : public QMimeData {
    Q_OBJECT

public:
    static inline const QString Format = QStringLiteral("application/x-sentrel-control");

    explicit TControlDragData(QObject* Source);
    QObject* Source() const { return FSource; }
    QObject* Target() const { return FTarget; }
    QPoint DropPoint() const { return FDropPoint; }
    void SetDropped(QObject* Target, QPoint Point) const;

private:
    QPointer<QObject> FSource;
    mutable QPointer<QObject> FTarget;
    mutable QPoint FDropPoint;
};

// Deletes the first '&' of S and returns its position counted from 1, or 0
// when S holds none.
int DeleteFirstAmpersand(QString& S);
