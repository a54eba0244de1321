// The GUI tests run the real dialog inside one QApplication per process.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    // Also when the binary is run by hand; CTest sets it in the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests start the binary afresh, with its own QApplication.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
