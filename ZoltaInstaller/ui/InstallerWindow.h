#pragma once

#include <QWidget>

#include "Installer/View.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zolta {
class Installer;
}

namespace zolta::ui {

// The installer's one window: tagline, message, detail, progress bar and the action button, stacked from the
// top. Closing it (the title bar, Ctrl+Q, or a quit request) asks the controller's close policy first.
class InstallerWindow final : public QWidget, public View {
  Q_OBJECT

 public:
  static constexpr int width = 580;
  static constexpr int height = 360;
  static constexpr int barWidth = 490;
  static constexpr int barSteps = 1000;  // the bar's 0..1 scale in integer steps

  explicit InstallerWindow(Installer& installer);

  void setMessage(const std::string& text) override;
  void setDetail(const std::string& text) override;
  void setButtonTitle(const std::string& title) override;
  void setButtonEnabled(bool enabled) override;
  bool isButtonEnabled() const override;
  void setProgress(double fraction) override;
  void bringToFront() override;
  int runAlert(const std::string& title, const std::string& text,
               const std::vector<std::string>& buttons) override;

  QLabel* messageLabel() const { return message_; }
  QLabel* detailLabel() const { return detail_; }
  QProgressBar* bar() const { return bar_; }
  QPushButton* button() const { return button_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void pressDefaultButton();

  Installer& installer_;
  QLabel* message_;
  QLabel* detail_;
  QProgressBar* bar_;
  QPushButton* button_;
};

}  // namespace zolta::ui
