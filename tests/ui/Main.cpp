#include <gtest/gtest.h>

#include <QApplication>

// The Qt tests' own main: the application object must outlive every widget and input device the tests make,
// and be destroyed before the process's static objects are.
int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
