// main() of every suite: one Qt application object for the whole run (a QApplication on the
// offscreen platform for suites with windows), then GoogleTest.
#include <QCoreApplication>
#ifdef PLORIN_TEST_GUI
#include <QApplication>
#endif

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
#ifdef PLORIN_TEST_GUI
#ifndef _WIN32
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
