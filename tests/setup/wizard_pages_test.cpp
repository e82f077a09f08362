// The wizards' pages driven through their widgets on the offscreen platform:
// one new installation (licence page, install page, then the mode page a
// second Setup shows) and one removal. Every page and every message box is
// saved as a screenshot under <build>/screenshots/setup/.
#include <gtest/gtest.h>

#ifdef NB_SETUP_WIZARD

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "setup/wizard_pages.h"
#include "support/temp_root.h"

namespace nb::setup {
namespace {

const QString kShots = QString(NB_BINARY_DIR) + "/screenshots/setup/";

bool Exists(const std::string& host) {
  struct stat s {};
  return ::lstat(host.c_str(), &s) == 0;
}

void Shot(QWidget* w, const QString& name) {
  QDir().mkpath(kShots);
  ASSERT_TRUE(w->grab().save(kShots + name + ".png")) << name.toStdString();
}

template <typename T>
T* Find(QWidget* w, const char* name) {
  T* found = w->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Answers every message box as it opens: `choose` picks the button from the
// box's text; each box is saved as a screenshot first.
class BoxAnswerer {
 public:
  BoxAnswerer(const QString& prefix, std::function<QMessageBox::StandardButton(const QString&)> choose)
      : prefix_(prefix), choose_(std::move(choose)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(20);
  }
  std::vector<std::string> texts;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Boxes live on the stack of the routine that asks, so a new one may
    // take the address of the last: each is marked once it is answered.
    if (box == nullptr || box->property("answered").toBool()) return;
    box->setProperty("answered", true);
    texts.push_back(box->text().toStdString());
    Shot(box, prefix_ + QString::number(texts.size()));
    QAbstractButton* b = box->button(choose_(box->text()));
    if (b == nullptr) b = box->buttons().front();
    b->click();
  }
  QString prefix_;
  std::function<QMessageBox::StandardButton(const QString&)> choose_;
  QTimer timer_;
};

class WizardPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "wizard_pages_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  test::TempRoot root_;
  static QApplication* app_;
};
QApplication* WizardPages::app_ = nullptr;

TEST_F(WizardPages, NewInstallationThroughThePages) {
  {
    QtPrompter ui(nullptr);
    SetupState st;
    ASSERT_EQ(SetupStartup(&st, &ui), kStartupGo);
    ASSERT_FALSE(st.installed);
    SetupWindow w(&st, &ui, "The licence text.");
    w.show();
    EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Web Application Firewall System Install wizard V1.4");
    EXPECT_EQ(w.CurrentPage(), SetupWindow::kLicencePage);
    Shot(&w, "setup-1-licence");
    auto* next = Find<QPushButton>(&w, "licenceNext");
    EXPECT_FALSE(next->isEnabled());
    Find<QCheckBox>(&w, "agree")->click();
    ASSERT_TRUE(next->isEnabled());
    next->click();
    ASSERT_EQ(w.CurrentPage(), SetupWindow::kInstallPage);
    auto* path = Find<QLineEdit>(&w, "path");
    EXPECT_EQ(path->text(), "/opt");
    EXPECT_TRUE(path->isEnabled());
    Shot(&w, "setup-2-install");

    // A path over 64 bytes is refused and the buttons come back.
    BoxAnswerer refuse("setup-box-path-", [](const QString&) { return QMessageBox::Ok; });
    path->setText("/" + QString(64, 'p'));
    Find<QPushButton>(&w, "install")->click();
    ASSERT_EQ(refuse.texts.size(), 1u);
    EXPECT_EQ(refuse.texts[0], "The length of install path is over 64 bytes");
    EXPECT_TRUE(Find<QPushButton>(&w, "install")->isEnabled());
  }
  {
    QtPrompter ui(nullptr);
    SetupState st;
    ASSERT_EQ(SetupStartup(&st, &ui), kStartupGo);
    SetupWindow w(&st, &ui, "The licence text.");
    w.show();
    Find<QCheckBox>(&w, "agree")->click();
    Find<QPushButton>(&w, "licenceNext")->click();
    // Yes to every question but the start of the service.
    BoxAnswerer answers("setup-box-", [](const QString& text) {
      if (text.startsWith("Install finished")) return QMessageBox::No;
      return text.contains("?") ? QMessageBox::Yes : QMessageBox::Ok;
    });
    Find<QPushButton>(&w, "install")->click();
    Shot(&w, "setup-3-installed");
    ASSERT_FALSE(answers.texts.empty());
    EXPECT_EQ(answers.texts.front(),
              "IIS must be stop running before Product Install/Uninstall.Are you sure that IIS has stopped?");
    EXPECT_EQ(answers.texts.back().rfind("Install finished,start product service or not?", 0), 0u);
    EXPECT_EQ(Find<QProgressBar>(&w, "progress")->value(), 100);
    EXPECT_EQ(Find<QLabel>(&w, "status")->text(), "Installing...");
    EXPECT_TRUE(Find<QPushButton>(&w, "exit")->isEnabled());
    EXPECT_FALSE(Find<QPushButton>(&w, "install")->isEnabled());
    EXPECT_TRUE(Exists(root_.Host("opt/NBWSS3/KTFS/KTF.so")));
    EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS3\\Global"), 1);
  }
  // The next Setup finds the installation: the mode page, upgrade checked,
  // and an install page whose path cannot change.
  QtPrompter ui(nullptr);
  SetupState st;
  ASSERT_EQ(SetupStartup(&st, &ui), kStartupGo);
  ASSERT_TRUE(st.installed);
  SetupWindow w(&st, &ui, "The licence text.");
  w.show();
  ASSERT_EQ(w.CurrentPage(), SetupWindow::kModePage);
  EXPECT_TRUE(Find<QRadioButton>(&w, "upgrade")->isChecked());
  Shot(&w, "setup-4-mode");
  Find<QPushButton>(&w, "modeNext")->click();
  ASSERT_EQ(w.CurrentPage(), SetupWindow::kInstallPage);
  EXPECT_FALSE(Find<QLineEdit>(&w, "path")->isEnabled());
  EXPECT_EQ(Find<QLineEdit>(&w, "path")->text(), "/opt/");
  Find<QPushButton>(&w, "back")->click();
  EXPECT_EQ(w.CurrentPage(), SetupWindow::kModePage);
}

TEST_F(WizardPages, RemovalThroughThePage) {
  std::string out;
  ASSERT_EQ(test::RunCommand(test::BuiltProgram("setup/Setup") + " --unattended --mode new", &out), 0) << out;
  QtPrompter ui(nullptr);
  UninstallState st;
  ASSERT_EQ(UninstallStartup(&st, &ui), 1);
  UninstallWindow w(&st, &ui);
  w.show();
  EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Web Application Firewall System Uninstall wizard V1.4");
  Shot(&w, "uninstall-1-page");
  auto* uninstall = Find<QPushButton>(&w, "uninstall");

  // No to the IIS question: nothing changes, the button stays on.
  {
    BoxAnswerer no("uninstall-box-no-", [](const QString&) { return QMessageBox::No; });
    uninstall->click();
    ASSERT_EQ(no.texts.size(), 1u);
  }
  EXPECT_TRUE(uninstall->isEnabled());
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS3"), 1);

  BoxAnswerer yes("uninstall-box-", [](const QString& text) {
    return text.contains("?") ? QMessageBox::Yes : QMessageBox::Ok;
  });
  uninstall->click();
  Shot(&w, "uninstall-2-done");
  ASSERT_EQ(yes.texts.size(), 3u);
  EXPECT_EQ(yes.texts[1].rfind("是否完全卸载产品?", 0), 0u);
  EXPECT_EQ(yes.texts[2].rfind("卸载完毕!", 0), 0u);
  EXPECT_FALSE(uninstall->isEnabled());
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS3"), 2);
  // This process is Uninstall here: its folder stays while it runs.
  EXPECT_TRUE(Exists(root_.Host("opt/NBWSS3/Uninstall")));
}

}  // namespace
}  // namespace nb::setup

#else

TEST(WizardPages, BuiltWithoutTheWizard) { GTEST_SKIP() << "NB_SETUP_WIZARD is off"; }

#endif
