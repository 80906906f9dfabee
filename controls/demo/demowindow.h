#pragma once

#include <QWidget>

class TVoColorButton;
class TVoPanel;

// A window with the panels and buttons in every look they have, for a person
// to check them by eye.
class TDemoWindow : public QWidget {
    Q_OBJECT

public:
    explicit TDemoWindow(QWidget* parent = nullptr);

    // Puts one button into its pressed look and gives another the focus;
    // call once the window is shown.
    void ShowStates();

    TVoColorButton* PressedButton = nullptr;
    TVoColorButton* FocusedButton = nullptr;
};
