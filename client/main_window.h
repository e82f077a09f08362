// The main window: the four top buttons, the server tree, the page area and
// the language menu; it owns one ServerEntry per logged-in server.
#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/pages.h"
#include "client/session.h"

class QPushButton;
class QSocketNotifier;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QMenu;

namespace nb::client {

inline constexpr int kAccountUser = 0;
inline constexpr int kAccountAdministrator = 1;

// One logged-in server.
struct ServerEntry {
  std::unique_ptr<ServerSession> session;
  std::string address;
  uint16_t port = 0;
  std::string account;
  int account_type = kAccountAdministrator;
  std::string password;  // kept in memory for Reconnect
  std::string name;      // the server's computer name (request 2001)
  QTreeWidgetItem* root = nullptr;
  QTreeWidgetItem* firewall = nullptr;
  std::vector<Page*> pages;  // owned by the page area; removed with the entry
  QSocketNotifier* watch = nullptr;
};

class MainWindow : public QMainWindow, public SiteTreeHost {
  Q_OBJECT

 public:
  // `cfg_path` empty: the window reads and writes no settings file.
  explicit MainWindow(std::string cfg_path, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The Connect button after the login dialog: logs in to every target of
  // the address text in order and stops at the first failure (its message
  // shown). Returns the number of servers added.
  int ConnectTargets(const QString& address_text, const QString& account, const QString& password,
                     int account_type);
  void Disconnect(ServerEntry* server);
  // 1 when the server was logged in again.
  int Reconnect(ServerEntry* server);
  // The server of the selected node, or null.
  ServerEntry* CurrentServer() const;
  // A window-menu command; true when it was a language command.
  bool LanguageCommand(uint32_t command);
  // Asks the exit question; true when the answer is Yes.
  bool ConfirmExit();

  void AddSiteNode(ServerEntry* server, const QString& scope) override;
  void RemoveSiteNode(ServerEntry* server, const QString& scope) override;

  QTreeWidget* tree() const { return tree_; }
  QStackedWidget* page_area() const { return pages_; }
  ProductInfoPage* product_info() const { return product_info_; }
  QMenu* language_menu() const { return language_menu_; }
  const std::vector<std::unique_ptr<ServerEntry>>& servers() const { return servers_; }
  // The page a node shows: its own, or that of the nearest ancestor with one.
  static Page* PageOf(QTreeWidgetItem* item);
  // Every node of the tree, depth first.
  std::vector<QTreeWidgetItem*> AllNodes() const;
  QPushButton* connect_button() const { return connect_; }
  QPushButton* regexp_button() const { return regexp_; }
  QPushButton* disconnect_button() const { return disconnect_; }
  QPushButton* reconnect_button() const { return reconnect_; }

  void OnConnect();
  // What the login dialog shows first instead of the newest history entries
  // (the command line's --server and --user).
  void SetLoginDefaults(const QString& address, const QString& account) {
    login_address_ = address;
    login_account_ = account;
  }
  void OpenRegexpTest();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Builds the server's tree after a successful login.
  void AddServer(std::unique_ptr<ServerEntry> entry);
  void RemoveServer(ServerEntry* server);
  QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, int image, Page* page);
  void AddPage(ServerEntry* server, Page* page);
  void ShowSelectedPage();
  void MarkLost(ServerEntry* server);
  void WatchConnection(ServerEntry* server);
  ServerEntry* EntryOfRoot(QTreeWidgetItem* root) const;

  std::string cfg_path_;
  QPushButton* connect_ = nullptr;
  QPushButton* regexp_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  ProductInfoPage* product_info_ = nullptr;
  QMenu* language_menu_ = nullptr;
  std::vector<std::unique_ptr<ServerEntry>> servers_;
  bool closing_ = false;
  bool reverting_ = false;        // putting the selection back after "keep the page"
  bool leave_unchecked_ = false;  // nodes removed: their pages are not asked
  QString login_address_, login_account_;
};

}  // namespace nb::client
