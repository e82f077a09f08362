// KTF-Client: the desktop management client. Without arguments it opens the
// main window and the login dialog; --screenshots renders every window.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/cfg_ini.h"
#include "client/main_window.h"
#include "client/screenshots.h"
#include "client/ui_texts.h"
#include "common/tool_args.h"

namespace {

QtMessageHandler g_default_handler = nullptr;

// The offscreen platform says for every window that it cannot pass size
// hints on; that is no news in a rendering run.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg && text.contains(QStringLiteral("propagateSizeHints"))) return;
  if (g_default_handler != nullptr) g_default_handler(type, context, text);
}

constexpr char kUsage[] =
    "usage: KTF-Client [--server HOST:PORT] [--user NAME] [Qt options]\n"
    "       KTF-Client --screenshots DIR --server HOST:PORT --user NAME --password-file FILE\n"
    "  Without --screenshots: the management client's window and its login dialog,\n"
    "  with --server and --user filled in when given (settings in\n"
    "  $XDG_CONFIG_HOME/nbwss3/cfg.ini, or the file env NBWSS3_CLIENT_CFG names).\n"
    "  --screenshots DIR    log in to the server as an administrator, render every\n"
    "                       node, page and dialog in each language into DIR as PNG\n"
    "                       (no display needed) and exit\n"
    "  --server HOST:PORT   the server (port default 20011)\n"
    "  --user NAME          the administrator account\n"
    "  --password-file FILE its password, the first line of FILE\n"
    "  --help | --version\n";
constexpr nb::ToolUsage kTool{"KTF-Client", kUsage};

}  // namespace

int main(int argc, char** argv) {
  nb::client::ScreenshotOptions shots;
  bool screenshots = false;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (const int rc = nb::HelpOrVersion(kTool, a); rc >= 0) return rc;
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--screenshots") {
      screenshots = true;
      ok = value(&shots.dir);
    } else if (a == "--server") {
      ok = value(&shots.server);
    } else if (a == "--user") {
      ok = value(&shots.user);
    } else if (a == "--password-file") {
      ok = value(&password_file);
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // Qt's own options (-platform NAME, -style NAME, -reverse ...): Qt
      // reads them; a word after one is its value.
      if (i + 1 < argc && argv[i + 1][0] != '-') ++i;
    } else {
      return nb::UsageError(kTool, "unknown argument", a);
    }
    if (!ok) return nb::UsageError(kTool, "missing value for", a);
  }
  if (screenshots) {
    if (shots.server.empty() || shots.user.empty() || password_file.empty()) {
      return nb::UsageError(kTool, "--screenshots needs --server, --user and --password-file");
    }
    std::ifstream f(password_file);
    if (!std::getline(f, shots.password)) return nb::UsageError(kTool, "cannot read a password from", password_file);
    if (!shots.password.empty() && shots.password.back() == '\r') shots.password.pop_back();
    // Rendering needs no display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  if (screenshots) {
    g_default_handler = qInstallMessageHandler(QuietOffscreen);
    return nb::client::RunScreenshots(shots);
  }

  // The chosen language, written back at once so that cfg.ini exists.
  const std::string cfg = nb::client::ClientConfigPath();
  const std::string language = nb::client::ReadCfg(
      cfg, nb::client::kCfgLocale, nb::client::kCfgLanguage, nb::client::kDefaultLanguage);
  nb::client::WriteCfg(cfg, nb::client::kCfgLocale, nb::client::kCfgLanguage, language);
  nb::client::LoadLanguage(language);
  nb::client::MainWindow w(cfg);
  w.SetLoginDefaults(QString::fromStdString(shots.server), QString::fromStdString(shots.user));
  w.show();
  // The login dialog opens as soon as the window is visible.
  QTimer::singleShot(0, &w, &nb::client::MainWindow::OnConnect);
  return app.exec();
}
