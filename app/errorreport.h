#pragma once

#include <functional>

class QObject;
class QString;

// Makes every failure that reaches the process-wide exception reporter go to
// `Tell` with its text, in the thread of `Context`; a failure raised in
// another thread waits there for the event loop, and is dropped once
// `Context` is gone.
void InstallErrorReporter(QObject* Context, std::function<void(const QString& Text)> Tell);
