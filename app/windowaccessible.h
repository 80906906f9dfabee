#pragma once

// The program's windows as assistive tools see them: the main window a
// frame, the alert an alert whose description is its text, so that a screen
// reader reads the text with the window. Installed once.
void InstallWindowsAccessibility();
