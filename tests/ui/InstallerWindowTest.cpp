// The real Qt window, driven by the controller under the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "Installer/Installer.h"
#include "support/InstallerDoubles.h"
#include "support/TestSupport.h"
#include "ui/InstallerWindow.h"
#include "ui/QtDispatch.h"

namespace zolta::test {
namespace {

// The application object is made by this program's main, before any test runs.
QApplication& qtApplication() {
  // The dereference relies on main having made a QApplication; with no application object, or a
  // plain QCoreApplication, the cast yields null.
  return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Reports nothing as running and drops an open request without calling its completion, so a test
// must not wait for that completion.
class NoWorkspace final : public Workspace {
 public:
  bool isRunning(std::string_view) override { return false; }
  void openApplication(const std::string&, const OpenConfiguration&, OpenCompletion) override {}
};

// Collects what Qt reports (warnings and the like) while it lives.
class QtMessages {
 public:
  // Qt takes a plain function as its handler, so the list is static and shared by every collector;
  // a new one therefore empties what an earlier one left behind.
  QtMessages() : previous_(qInstallMessageHandler(&collect)) { collected().clear(); }
  // Puts back the handler found at construction, so nested collectors must end in the reverse
  // order of their making.
  ~QtMessages() { qInstallMessageHandler(previous_); }
  QtMessages(const QtMessages&) = delete;
  QtMessages& operator=(const QtMessages&) = delete;

  const QStringList& all() const { return collected(); }

 private:
  static QStringList& collected() {
    static QStringList messages;
    return messages;
  }
  // Does not pass the message on to the previous handler, so what is collected is not printed as
  // well.
  static void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    collected().append(message);
  }

  QtMessageHandler previous_;
};

// Owns what the controller's environment points to. The installer is declared after the queue, the
// background, the workspace and the quitter, so it is destroyed before them and its pointers stay
// valid to the end.
class InstallerWindowTest : public ::testing::Test {
 protected:
  InstallerWindowTest() { qtApplication(); }

  // Wires a controller to the fixture's doubles and launches it. `window` is null until the
  // controller calls makeView, so it is used only after the launch. A test passes its own loader
  // to make the launch fail.
  ui::InstallerWindow& launch(std::function<Payload()> loader = validTestPayload) {
    InstallerEnvironment environment;
    environment.mainQueue = &mainQueue;
    environment.background = &background;
    environment.workspace = &workspace;
    environment.application = &quitter;
    environment.loadManifest = std::move(loader);
    environment.makeView = [this](Installer& controller) {
      auto made = std::make_shared<ui::InstallerWindow>(controller);
      // Only a raw pointer is kept here: the returned shared pointer carries the ownership, so
      // `window` is good only as long as the controller holds its view.
      window = made.get();
      quitter.setWindow(window);
      return made;
    };
    installer = std::make_unique<Installer>(std::nullopt, std::move(environment));
    installer->applicationDidFinishLaunching();
    // The offscreen platform has no window manager to hand out the focus that the launch asked for.
    QApplication::setActiveWindow(window);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a reference.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    return *window;
  }

  // Runs what the main queue received.
  static void runMainQueue() { QCoreApplication::processEvents(); }

  TempDir folder;
  ui::QtMainQueue mainQueue{QCoreApplication::instance()};
  HeldBackground background;
  NoWorkspace workspace;
  ui::QtApplication quitter;
  std::unique_ptr<Installer> installer;
  ui::InstallerWindow* window = nullptr;
};

TEST_F(InstallerWindowTest, FreshInstallWindow) {
  ui::InstallerWindow& shown = launch();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_EQ(shown.windowTitle(), QStringLiteral("安装 Zolta"));
  EXPECT_EQ(shown.size(), QSize(580, 360));
  EXPECT_EQ(shown.minimumSize(), shown.maximumSize()) << "the size is fixed";

  EXPECT_EQ(shown.messageLabel()->text(), QStringLiteral("准备安装 Zolta"));
  EXPECT_EQ(shown.messageLabel()->font().pixelSize(), 17);
  EXPECT_EQ(shown.messageLabel()->font().weight(), QFont::Medium);
  EXPECT_TRUE(shown.detailLabel()->text().startsWith(QStringLiteral("安装时将下载完整应用和制作资源。")));
  EXPECT_TRUE(shown.detailLabel()->wordWrap());
  // Narrower than the column: 580 less 40 on both sides would leave 500.
  EXPECT_EQ(shown.bar()->width(), 490);
  EXPECT_EQ(shown.bar()->value(), 0);
  EXPECT_EQ(shown.button()->text(), QStringLiteral("下载并安装"));
  EXPECT_TRUE(shown.button()->isEnabled());
  EXPECT_TRUE(shown.button()->isDefault());

  // The stack: 40 from the sides, 35 from the top, 18 between the views, nothing cut off at the right.
  auto* tagline = shown.findChildren<QLabel*>().front();
  // The tagline is found as the first label among the window's children, so a label created ahead
  // of it would break the checks below.
  EXPECT_EQ(tagline->text(), QStringLiteral("Zolta，让创作更轻松"));
  EXPECT_EQ(tagline->font().pixelSize(), 25);
  EXPECT_TRUE(tagline->font().bold());
  EXPECT_EQ(tagline->geometry().top(), 35);
  EXPECT_EQ(tagline->geometry().left(), 40);
  // QRect::bottom() is top + height - 1, hence the extra 1: a tagline 30 high would end at 64, and
  // a message starting at 83 gives 83 - 64 - 1 = 18.
  EXPECT_EQ(shown.messageLabel()->geometry().top() - tagline->geometry().bottom() - 1, 18);
  EXPECT_EQ(shown.bar()->geometry().left(), 40);
  EXPECT_LE(shown.detailLabel()->geometry().right(), 580 - 40);
  EXPECT_LE(shown.button()->geometry().bottom(), 360);
}

// Under the offscreen platform, which keeps no stacking order and warns on every raise(), the window is still
// shown and made the active window, and the platform is asked for nothing it cannot do.
TEST_F(InstallerWindowTest, BringingToFrontAsksThePlatformOnlyForWhatItCan) {
  // Made before the launch, so that warnings raised while the window first appears count too.
  QtMessages messages;
  ui::InstallerWindow& shown = launch();
  shown.hide();
  shown.bringToFront();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(&shown));
  // Only messages about raise() fail the test; the others are printed with a failure to help
  // explain it.
  EXPECT_TRUE(messages.all().filter(QStringLiteral("raise")).isEmpty())
      << messages.all().join(QLatin1Char('\n')).toStdString();
}

TEST_F(InstallerWindowTest, ReturnPressesTheButton) {
  ui::InstallerWindow& shown = launch();
  QSignalSpy clicks(shown.button(), &QPushButton::clicked);
  // The key goes to the window, not to the button, so the press has to reach the button through
  // the window's own handling.
  QTest::keyClick(&shown, Qt::Key_Return);
  EXPECT_EQ(clicks.count(), 1);

  shown.setButtonEnabled(false);
  QTest::keyClick(&shown, Qt::Key_Return);
  // The spy adds up over the whole test, so a count still at 1 means the second key press caused
  // no click.
  EXPECT_EQ(clicks.count(), 1) << "a disabled button is not pressed";
}

TEST_F(InstallerWindowTest, ShowsALaunchFailure) {
  ui::InstallerWindow& shown =
      launch([] { return loadPayload(); });  // the test build's resources hold no manifest
  EXPECT_EQ(shown.messageLabel()->text(), QStringLiteral("安装配置缺失，请从官网下载新版安装器。"));
  EXPECT_FALSE(shown.button()->isEnabled());
  // The title stays that of a first install; the one that offers to continue belongs to a failed
  // download, as the next test shows.
  EXPECT_EQ(shown.button()->text(), QStringLiteral("下载并安装"));
}

TEST_F(InstallerWindowTest, ReportsArriveThroughTheMainQueue) {
  ui::InstallerWindow& shown = launch();
  installer->update("正在下载 42.3% · 423 / 1000 MB", 0.3384);
  // Joining at once ensures that the thread's report has been posted before the main queue runs.
  std::thread([this] { installer->update("正在校验…"); }).join();
  runMainQueue();
  EXPECT_EQ(shown.messageLabel()->text(), QStringLiteral("正在校验…"));
  // The bar counts in thousandths: 0.3384 becomes 338. The second report brought no fraction and
  // must leave the bar where it was.
  EXPECT_EQ(shown.bar()->value(), 338);

  // Set by hand in place of a running download; failed() is expected to clear it.
  installer->busy = true;
  installer->failed(failure("网络错误。"));
  runMainQueue();
  EXPECT_EQ(shown.messageLabel()->text(), QStringLiteral("网络错误。"));
  EXPECT_EQ(shown.button()->text(), QStringLiteral("继续下载并安装"));
  EXPECT_TRUE(shown.button()->isEnabled());
  EXPECT_FALSE(installer->busy);
}

// Answers the alert that the close policy raises, once it is up.
void answerAlert(const QString& button, QString* seenText, QStringList* seenButtons) {
  // Must be called before the step that raises the alert: the timer fires in the alert's own event
  // loop, while the caller is blocked. The capture copies the pointers, so the caller's strings
  // must live until then.
  QTimer::singleShot(0, [=] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // With no alert up, nothing is written, and the caller's comparison with the expected text
    // fails.
    if (alert == nullptr) return;
    *seenText = alert->informativeText();
    // The loop goes on after the click, so every title is recorded whichever button is chosen.
    for (QAbstractButton* choice : alert->buttons()) {
      seenButtons->append(choice->text());
      if (choice->text() == button) choice->click();
    }
  });
}

TEST_F(InstallerWindowTest, QuittingDuringADownloadAsksFirst) {
  ui::InstallerWindow& shown = launch();
  installer->busy = true;
  installer->downloader = std::make_shared<ResumableDownload>(folder / "x.dmg.part", 2000000);
  // A second owner, so that the download can still be asked whether it stopped if the controller
  // lets go of its own.
  auto downloader = installer->downloader;

  QString text;
  QStringList buttons;
  answerAlert(QStringLiteral("继续下载"), &text, &buttons);
  // The first attempt comes from the keyboard and the second, below, from closing the window; both
  // must meet the same question.
  QTest::keyClick(&shown, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(text, QStringLiteral("关闭会保留已下载进度，下次打开安装器可继续下载。"));
  EXPECT_EQ(buttons, (QStringList{QStringLiteral("继续下载"), QStringLiteral("保留进度并关闭")}));
  EXPECT_TRUE(shown.isVisible());
  EXPECT_FALSE(downloader->isStopped());

  text.clear();
  buttons.clear();
  answerAlert(QStringLiteral("保留进度并关闭"), &text, &buttons);
  shown.close();
  EXPECT_FALSE(shown.isVisible());
  EXPECT_TRUE(downloader->isStopped());
}

TEST_F(InstallerWindowTest, AConfirmedRelaunchClosesTheWindowWithoutAnAlert) {
  ui::InstallerWindow& shown = launch();
  // No answer is scheduled here, so an alert would wait for a click that nobody makes.
  quitter.terminate();
  EXPECT_FALSE(shown.isVisible());
}

}  // namespace
}  // namespace zolta::test
