#include <QCoreApplication>
#include <gtest/gtest.h>

// For the tests that need an event loop and nothing of Qt Gui, so that they
// build where only Qt Core is installed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
