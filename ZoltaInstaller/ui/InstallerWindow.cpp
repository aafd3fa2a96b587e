#include "ui/InstallerWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Installer/Installer.h"

namespace zolta::ui {

namespace {

QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Sizes are in the window's own units, in which the window is 580 wide, so fonts scale with it.
QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

// Whether the platform keeps windows in a stacking order that raise() can change. The offscreen and minimal
// platforms (tests, screenshots) keep none and print a warning for every raise().
bool platformStacksWindows() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The window's fixed texts come from the controller; these labels only need to wrap within the stack.
QLabel* wrappingLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

InstallerWindow::InstallerWindow(Installer& installer) : installer_(installer) {
  setWindowTitle(text(texts::windowTitle));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setFixedSize(width, height);
  setFont(systemFont(13, QFont::Normal));  // the system font's regular size, which the views inherit

  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(18);
  stack->setContentsMargins(40, 35, 40, 0);
  stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  auto* tagline = new QLabel(text(texts::tagline), this);
  tagline->setTextFormat(Qt::PlainText);
  tagline->setFont(systemFont(25, QFont::Bold));

  message_ = wrappingLabel(this);
  message_->setFont(systemFont(17, QFont::Medium));

  detail_ = wrappingLabel(this);
  QPalette secondary = detail_->palette();
  QColor colour = secondary.color(QPalette::WindowText);
  colour.setAlphaF(0.55);  // the secondary label colour: the text colour at half strength
  secondary.setColor(QPalette::WindowText, colour);
  detail_->setPalette(secondary);

  bar_ = new QProgressBar(this);
  bar_->setRange(0, barSteps);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedWidth(barWidth);

  button_ = new QPushButton(this);
  button_->setDefault(true);
  button_->setAutoDefault(true);
  connect(button_, &QPushButton::clicked, this, [this] { installer_.start(); });

  stack->addWidget(tagline);
  stack->addWidget(message_);
  stack->addWidget(detail_);
  stack->addWidget(bar_, 0, Qt::AlignLeft);
  stack->addWidget(button_, 0, Qt::AlignLeft);

  // A plain window has no dialog's default-button handling: Return and Enter press the button here.
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, this, &InstallerWindow::pressDefaultButton);
  }
  // Quitting closes the window, so the close policy decides both.
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!quitKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q)))
    quitKeys.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (const QKeySequence& keys : quitKeys) {
    auto* quit = new QShortcut(keys, this);
    quit->setContext(Qt::ApplicationShortcut);
    connect(quit, &QShortcut::activated, this, &QWidget::close);
  }

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width / 2, height / 2));
  }
}

void InstallerWindow::pressDefaultButton() {
  if (button_->isEnabled()) button_->click();
}

void InstallerWindow::setMessage(const std::string& message) {
  message_->setText(text(message));
}
void InstallerWindow::setDetail(const std::string& detail) {
  detail_->setText(text(detail));
}
void InstallerWindow::setButtonTitle(const std::string& title) {
  button_->setText(text(title));
}
void InstallerWindow::setButtonEnabled(bool enabled) {
  button_->setEnabled(enabled);
}
bool InstallerWindow::isButtonEnabled() const {
  return button_->isEnabled();
}

void InstallerWindow::setProgress(double fraction) {
  double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  bar_->setValue(static_cast<int>(std::lround(clamped * barSteps)));
}

void InstallerWindow::bringToFront() {
  show();
  if (platformStacksWindows()) raise();
  activateWindow();
}

int InstallerWindow::runAlert(const std::string& title, const std::string& message,
                              const std::vector<std::string>& buttons) {
  QMessageBox alert(this);
  alert.setWindowTitle(text(title));
  alert.setText(text(title));
  alert.setInformativeText(text(message));
  alert.setIcon(QMessageBox::Warning);
  std::vector<QAbstractButton*> choices;
  if (buttons.empty()) {
    choices.push_back(alert.addButton(QStringLiteral("好"), QMessageBox::AcceptRole));
  } else {
    for (const auto& label : buttons)
      choices.push_back(alert.addButton(text(label), QMessageBox::ActionRole));
  }
  alert.setDefaultButton(qobject_cast<QPushButton*>(choices.front()));
  alert.setEscapeButton(choices.front());
  alert.exec();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (alert.clickedButton() == choices[i]) return static_cast<int>(i);
  }
  return -1;
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
  if (installer_.windowShouldClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace zolta::ui
