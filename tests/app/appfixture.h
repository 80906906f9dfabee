#pragma once

#include "app/alertbox.h"
#include "app/sentrel.h"
#include "controls/loglist.h"
#include "platform/runtime/exceptionreport.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Every test gets its own registry directory, a directory to watch, and a
// reporter that records failures instead of showing message boxes.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a hive whose program key holds `Values` ("name"=value lines).
    void WriteSettings(const std::string& Values) const;
    void WriteHive(const std::string& Text) const;
    // The hive file's text, or nothing when it was never written.
    std::optional<std::string> HiveText() const;
    // The program key's values, in the order the file keeps them.
    std::vector<std::pair<std::string, std::string>> StoredValues() const;

    // Builds both windows as the program does; shows the main one.
    void Start(bool Show = true);

    template <class T>
    T* Find(const char* Name) const
    {
        T* Child = Sentrel->findChild<T*>(QString::fromLatin1(Name));
        EXPECT_NE(Child, nullptr) << Name;
        return Child;
    }
    QStringList Log() const;
    // The watcher's event, as from outside a cycle. The alert it opens
    // returns at once; `Answered`: waits until no alert is up (an
    // AlertAnswerer answers).
    void Notify(const std::string& FileName, TVoNotifierExplain Reason, bool Answered = true);

    testutil::TempTree FTree;
    std::unique_ptr<TSentrel> Sentrel;
    std::unique_ptr<TAlertBox> AlertBox;
    std::vector<std::string> FErrors;

private:
    platform::TExceptionReporter FOldReporter;
    QByteArray FOldHome;
};

// Answers alerts once they are up, from the event loop: records the text
// as each opens and presses Enter on the focused control (OK). Optionally
// runs a step first, while the alert is up.
class AlertAnswerer : public QObject {
public:
    explicit AlertAnswerer(TAlertBox& Box);
    std::function<void()> WhileUp;
    QStringList Texts;
    QWidget* FocusedAtOpen = nullptr;
    // Showings that Enter did not end; the answerer closed them itself.
    int Stuck = 0;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    TAlertBox& FBox;
    QTimer FPoll;
    int FShows = 0;
    int FAnswered = 0;
    int FWaited = 0;
};

std::string ReadFile(const std::string& Path);

// Readable failure messages.
inline void PrintTo(const QString& S, std::ostream* Out)
{
    *Out << '"' << S.toStdString() << '"';
}
