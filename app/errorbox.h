#pragma once

// Makes every failure that reaches the process-wide exception reporter show
// as a message box with its text, in the main thread.
void InstallErrorBoxReporter();
