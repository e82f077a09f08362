/*
 * MainWindow shows a tree of connected servers beside a stack of pages. Each server's session,
 * tree nodes and pages are kept in a ServerEntry owned by servers_. Every tree node stores its
 * Page pointer under kPageRole, and PageOf walks up to the nearest node that has one, so a node
 * without a page shows its ancestor's. ConnectTargets connects and logs in to each target of the
 * login text, and AddServer then reads the computer name and the site table to build that server's
 * nodes and pages. A socket notifier reports a closed connection, which leads to MarkLost, while
 * Disconnect and Reconnect go through RemoveServer, which deletes the nodes and pages again.
 */
#include "client/main_window.h"

#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "client/account_pages.h"
#include "client/cfg_ini.h"
#include "client/file_page.h"
#include "client/language.h"
#include "client/login_dialog.h"
#include "client/log_page.h"
#include "client/login_rules.h"
#include "client/policy_pages.h"
#include "client/regexp_dialog.h"
#include "client/shell_page.h"
#include "client/ui_texts.h"

namespace nb::client {

using netmod::kSlotKindTable;
using netmod::kTableEntryBytes;
using netmod::kTableHeaderBytes;
using netmod::kWordSlot17;
using netmod::MgmtClient;
using netmod::ServiceRequest;

namespace {

// This role holds a Page pointer stored as a quintptr, which PageOf reads back.
constexpr int kPageRole = Qt::UserRole;
// This role is set only on site nodes, so RemoveSiteNode can tell them apart from the global
// policy and log nodes under the same firewall node.
constexpr int kScopeRole = Qt::UserRole + 1;
constexpr uint32_t kReqComputerName = 2001;
constexpr uint32_t kReqSiteTable = 2012;
constexpr uint32_t kReqRights = 2013;

// Node images by their index in the tree's image list.
QIcon NodeIcon(int image) {
  QStyle* s = QApplication::style();
  switch (image) {
    case 0: return s->standardIcon(QStyle::SP_ComputerIcon);
    case 1: return s->standardIcon(QStyle::SP_DriveNetIcon);
    case 2: return s->standardIcon(QStyle::SP_DesktopIcon);
    case 3: return s->standardIcon(QStyle::SP_DirIcon);
    case 6: return s->standardIcon(QStyle::SP_FileDialogDetailedView);
    case 9: return s->standardIcon(QStyle::SP_DirHomeIcon);
    case 10: return s->standardIcon(QStyle::SP_FileDialogInfoView);
    case 11: return s->standardIcon(QStyle::SP_DirOpenIcon);
    case 12: return s->standardIcon(QStyle::SP_FileDialogListView);
    // Any other index gets the plain file icon.
    default: return s->standardIcon(QStyle::SP_FileIcon);
  }
}

QString RootText(const ServerEntry& e) {
  return QString::fromStdString(e.address) + QStringLiteral("(") + QString::fromStdString(e.name) +
         QStringLiteral(")");
}

}  // namespace

MainWindow::MainWindow(std::string cfg_path, QWidget* parent)
    : QMainWindow(parent), cfg_path_(std::move(cfg_path)) {
  setObjectName(QStringLiteral("MainDialog"));
  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  auto* top = new QHBoxLayout;
  connect_ = new QPushButton(QStringLiteral("10031=Connect..."), central);
  regexp_ = new QPushButton(QStringLiteral("10034=Regular Expression Test"), central);
  disconnect_ = new QPushButton(QStringLiteral("10032=Disconnect"), central);
  reconnect_ = new QPushButton(QStringLiteral("10033=Reconnect"), central);
  QStyle* st = style();
  connect_->setIcon(st->standardIcon(QStyle::SP_DialogOpenButton));
  regexp_->setIcon(st->standardIcon(QStyle::SP_FileDialogContentsView));
  disconnect_->setIcon(st->standardIcon(QStyle::SP_DialogCloseButton));
  reconnect_->setIcon(st->standardIcon(QStyle::SP_BrowserReload));
  for (QPushButton* b : {connect_, regexp_, disconnect_, reconnect_}) top->addWidget(b);
  top->addStretch();
  v->addLayout(top);
  auto* split = new QSplitter(Qt::Horizontal, central);
  tree_ = new QTreeWidget(split);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setMinimumWidth(240);
  pages_ = new QStackedWidget(split);
  split->addWidget(tree_);
  split->addWidget(pages_);
  split->setStretchFactor(1, 1);
  split->setSizes({260, 860});
  v->addWidget(split, 1);
  setCentralWidget(central);

  // Desktops without a window menu: the same three commands in a menu of
  // their own, with the command numbers of the window menu.
  language_menu_ = menuBar()->addMenu(QStringLiteral("33000=Select Language"));
  for (int i = 0; i < kLanguageChoiceCount; ++i) {
    QAction* a = language_menu_->addAction(QString::fromUtf8(kLanguageChoice[i]));
    // Choice i gets command (i + 1) shifted left by four bits, so the first choice is 16 and the
    // second 32. LanguageCommand maps the number back through LanguageCommandIndex.
    const uint32_t command = static_cast<uint32_t>(i + 1) << 4;
    a->setData(command);
    connect(a, &QAction::triggered, this, [this, command] { LanguageCommand(command); });
  }
  Localise(this);
  language_menu_->setTitle(LocaliseText(QStringLiteral("33000=Select Language")));
  setWindowTitle(MainTitle());
  setWindowIcon(st->standardIcon(QStyle::SP_ComputerIcon));

  // The product information page is the first page in the stack. It is shown while no server is
  // connected, and every server root shares it.
  product_info_ = new ProductInfoPage(pages_);
  pages_->addWidget(product_info_);
  pages_->setCurrentWidget(product_info_);

  connect(connect_, &QPushButton::clicked, this, &MainWindow::OnConnect);
  connect(regexp_, &QPushButton::clicked, this, &MainWindow::OpenRegexpTest);
  connect(disconnect_, &QPushButton::clicked, this, [this] {
    if (ServerEntry* s = CurrentServer()) Disconnect(s);
  });
  connect(reconnect_, &QPushButton::clicked, this, [this] {
    if (ServerEntry* s = CurrentServer()) Reconnect(s);
  });
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
            // reverting_ is set while the handler restores the previous item itself, so that
            // nested change neither asks again nor shows a page.
            if (reverting_) return;
            // Leaving a page with unsaved changes asks first; No keeps it.
            Page* old = leave_unchecked_ || previous == nullptr ? nullptr : PageOf(previous);
            // Only the page on screen is asked, and only when the new node belongs to another
            // page. While leave_unchecked_ is set during removals, nothing is asked, because the
            // previous page may be about to be deleted.
            if (old != nullptr && old != PageOf(current) && old == pages_->currentWidget() && !old->ConfirmLeave()) {
              reverting_ = true;
              tree_->setCurrentItem(previous);
              reverting_ = false;
              return;
            }
            ShowSelectedPage();
          });
  // A click on the item that is already current fires no currentItemChanged. This connection lets
  // such a click reload the page, unless the page is showing unsaved edits.
  connect(tree_, &QTreeWidget::itemClicked, this, [this] { ShowSelectedPage(); });
  resize(1120, 700);
}

MainWindow::~MainWindow() {
  // closing_ is set first so that ShowSelectedPage does nothing while nodes and pages are torn
  // down. Servers are then removed from the back until none remain.
  closing_ = true;
  while (!servers_.empty()) Disconnect(servers_.back().get());
}

bool MainWindow::LanguageCommand(uint32_t command) {
  const int index = LanguageCommandIndex(command);
  // An unknown command number returns false and writes nothing.
  if (index < 0) return false;
  // Only the cfg file changes here. The texts already shown stay in the language that was loaded
  // at startup.
  if (!cfg_path_.empty()) WriteCfg(cfg_path_, kCfgLocale, kCfgLanguage, kLanguageChoice[index]);
  Inform(this, Tr(33999));
  return true;
}

bool MainWindow::ConfirmExit() { return AskYesNo(this, Tr(10036)); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // Every close request asks first. Answering No ignores the event, and the window stays open.
  if (ConfirmExit()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void MainWindow::OpenRegexpTest() {
  RegexpDialog dlg(this);
  dlg.exec();
}

void MainWindow::OnConnect() {
  LoginDialog dlg(this, cfg_path_);
  // The --server and --user defaults replace what the dialog took from its history, and the
  // password field then gets the focus.
  if (!login_address_.isEmpty()) dlg.address_box()->setEditText(login_address_);
  if (!login_account_.isEmpty()) dlg.account_box()->setEditText(login_account_);
  if (!login_address_.isEmpty() && !login_account_.isEmpty()) dlg.password_edit()->setFocus();
  if (dlg.exec() != QDialog::Accepted) return;
  ConnectTargets(dlg.address(), dlg.account(), dlg.password(), dlg.account_type());
}

int MainWindow::ConnectTargets(const QString& address_text, const QString& account, const QString& password,
                               int account_type) {
  int added = 0;
  for (const LoginTarget& t : ParseLoginTargets(address_text.toStdString())) {
    auto entry = std::make_unique<ServerEntry>();
    entry->session = std::make_unique<ServerSession>();
    // A refused port, where port_ok is false, is reported the same way as a failed connect.
    if (!t.port_ok || entry->session->Connect(t.address, t.port) != 1) {
      Warn(this, Tr(10008));
      break;
    }
    const LoginOutcome out =
        entry->session->Login(account.toStdString(), password.toStdString(), account_type);
    if (out.ok != 1) {
      // The login reply's own text id is appended to message 10009.
      Warn(this, Tr(10009) + Tr(out.text_id));
      break;
    }
    entry->address = t.address;
    entry->port = t.port;
    entry->account = account.toStdString();
    entry->password = password.toStdString();
    entry->account_type = account_type;
    AddServer(std::move(entry));
    ++added;
  }
  return added;
}

QTreeWidgetItem* MainWindow::AddNode(QTreeWidgetItem* parent, const QString& text, int image, Page* page) {
  // A null parent makes a top-level node, as used for server roots.
  auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  item->setText(0, text);
  item->setIcon(0, NodeIcon(image));
  // A null page is stored as 0, so PageOf moves on to the parent.
  item->setData(0, kPageRole, QVariant::fromValue(reinterpret_cast<quintptr>(page)));
  return item;
}

void MainWindow::AddPage(ServerEntry* server, Page* page) {
  pages_->addWidget(page);
  server->pages.push_back(page);
}

void MainWindow::AddServer(std::unique_ptr<ServerEntry> owned) {
  ServerEntry* e = owned.get();
  // The entry is owned by servers_ before its tree is built, so later lookups by pointer, such as
  // EntryOfRoot, find it.
  servers_.push_back(std::move(owned));
  ServerSession* s = e->session.get();
  std::string name;
  // A failed read leaves the name empty rather than partly filled.
  if (s->Exchange([&name](MgmtClient& c) { return c.ReadText(kReqComputerName, "", &name); }) < 1) name.clear();
  e->name = name;
  const bool admin = e->account_type == kAccountAdministrator;

  // The root shares the product information page.
  e->root = AddNode(nullptr, RootText(*e), 0, product_info_);
  Page* site_list = nullptr;
  if (admin) {
    site_list = new SiteListPage(pages_, e, this);
    AddPage(e, site_list);
  }
  // For a user account site_list is null, so the firewall node shows the root's product
  // information page through PageOf.
  e->firewall = AddNode(e->root, Tr(10001), 1, site_list);
  if (admin) {
    auto* global = new PolicyContainer(pages_, QStringLiteral("Global"), e);
    AddPage(e, global);
    AddNode(e->firewall, Tr(10002), 10, global);
    auto* log = new LogPage(pages_, e, QStringLiteral("Global"), false);
    AddPage(e, log);
    AddNode(e->firewall, Tr(10004), 6, log);
  }
  e->root->setExpanded(true);
  e->firewall->setExpanded(true);

  // Sites with a private policy; a user account sees those its rights name.
  std::vector<SiteRow> rows;
  std::string rights;
  const std::string account = e->account;
  const int result = s->Exchange([&](MgmtClient& c) {
    ServiceRequest r(kReqSiteTable);
    r.SetKind(kWordSlot17, kSlotKindTable);
    const int res = c.Call(&r);
    const void* block = r.Block(kWordSlot17);
    if (res < 1 || block == nullptr) return 0;
    uint32_t n = 0;
    // The first four bytes of the block hold the row count n. The table is parsed as
    // kTableHeaderBytes plus n entries of kTableEntryBytes each.
    std::memcpy(&n, block, sizeof n);
    if (ParseSiteTable(block, kTableHeaderBytes + static_cast<size_t>(n) * kTableEntryBytes, &rows) != 1) return 0;
    // Rights are read only for a user account, and only after the table has parsed. A failed read
    // leaves them empty, which hides every private site.
    if (!admin && c.ReadText(kReqRights, account, &rights) < 1) rights.clear();
    return 1;
  });
  // If any step of the exchange fails, the firewall node gets no site nodes.
  if (result == 1) {
    for (const SiteRow& r : rows) {
      if (r.mode != kSiteModePrivate) continue;
      // For a user account, a site is listed when its scope name occurs anywhere in the rights
      // text as a substring.
      if (admin || rights.find(r.ScopeName()) != std::string::npos) {
        AddSiteNode(e, QString::fromStdString(r.ScopeName()));
      }
    }
  }

  if (admin) {
    Page* system = MakeProductSystemPage(pages_, e);
    AddPage(e, system);
    QTreeWidgetItem* sys = AddNode(e->root, Tr(10005), 2, system);
    const struct {
      uint32_t id;
      int image;
    } children[] = {{10006, 9}, {10007, 6}, {10013, 11}, {10014, 12}};
    // Each child id chooses its page type, and Tr of the same id gives the node text.
    for (const auto& c : children) {
      Page* page = nullptr;
      if (c.id == 10006) {
        page = new UserManagerPage(pages_, e);
      } else if (c.id == 10007) {
        // The product system's log node shows the product logs.
        page = new LogPage(pages_, e, QStringLiteral("Global"), true);
      } else if (c.id == 10013) {
        page = new FilePage(pages_, e);
      } else if (c.id == 10014) {
        page = new ShellPage(pages_, e);
      } else {
        page = new PlaceholderPage(pages_, c.id);
      }
      AddPage(e, page);
      AddNode(sys, Tr(c.id), c.image, page);
    }
    sys->setExpanded(true);
  } else {
    auto* password = new ChangePasswordPage(pages_, e);
    AddPage(e, password);
    AddNode(e->root, Tr(10012), 2, password);
  }
  e->firewall->setExpanded(true);
  // The callback holds the raw entry pointer. Disconnect clears it before RemoveServer destroys
  // the entry.
  e->session->on_lost = [this, e] { MarkLost(e); };
  WatchConnection(e);
  // The new server's firewall node becomes current, and its page is shown and activated.
  tree_->setCurrentItem(e->firewall);
  tree_->setFocus();
  ShowSelectedPage();
}

void MainWindow::AddSiteNode(ServerEntry* server, const QString& scope) {
  if (server == nullptr || server->firewall == nullptr) return;
  // The site node carries no page of its own, so selecting it shows the firewall node's page.
  QTreeWidgetItem* site = AddNode(server->firewall, scope, 3, nullptr);
  site->setData(0, kScopeRole, scope);
  auto* policy = new PolicyContainer(pages_, scope, server);
  AddPage(server, policy);
  AddNode(site, Tr(10003), 10, policy);
  auto* log = new LogPage(pages_, server, scope, false);
  AddPage(server, log);
  AddNode(site, Tr(10004), 6, log);
  site->setExpanded(true);
}

void MainWindow::RemoveSiteNode(ServerEntry* server, const QString& scope) {
  if (server == nullptr || server->firewall == nullptr) return;
  // The leave question is suppressed for the whole removal, and the Reset destructor clears the
  // flag on every path out of the function.
  leave_unchecked_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{leave_unchecked_};
  for (int i = 0; i < server->firewall->childCount(); ++i) {
    QTreeWidgetItem* site = server->firewall->child(i);
    // Site nodes carry their scope; the public policy and log nodes do not.
    if (site->data(0, kScopeRole).toString() != scope) continue;
    // The selection moves off the site before its nodes are deleted, so no deleted item stays
    // current.
    if (tree_->currentItem() != nullptr &&
        (tree_->currentItem() == site || site->indexOfChild(tree_->currentItem()) >= 0)) {
      tree_->setCurrentItem(server->firewall);
    }
    // Only the direct children carry the site's pages. Each page is taken out of the server's list
    // and out of the stack, then deleted.
    for (int c = 0; c < site->childCount(); ++c) {
      Page* page = PageOf(site->child(c));
      auto& pages = server->pages;
      pages.erase(std::remove(pages.begin(), pages.end(), page), pages.end());
      pages_->removeWidget(page);
      delete page;
    }
    // takeChild(i) detaches the site node, which is then deleted together with its children. The
    // first matching site ends the search.
    delete server->firewall->takeChild(i);
    return;
  }
}

// The page returned is that of the nearest node, starting at item itself, that has one. A null
// item, or a chain of nodes without pages, gives null.
Page* MainWindow::PageOf(QTreeWidgetItem* item) {
  for (; item != nullptr; item = item->parent()) {
    if (auto* p = reinterpret_cast<Page*>(item->data(0, kPageRole).value<quintptr>())) return p;
  }
  return nullptr;
}

std::vector<QTreeWidgetItem*> MainWindow::AllNodes() const {
  std::vector<QTreeWidgetItem*> out;
  // The walk is recursive and pre-order: each node comes before its children, and servers come in
  // tree order.
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* it) {
    out.push_back(it);
    for (int i = 0; i < it->childCount(); ++i) walk(it->child(i));
  };
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) walk(tree_->topLevelItem(i));
  return out;
}

void MainWindow::ShowSelectedPage() {
  // Nothing is done while the destructor runs.
  if (closing_) return;
  Page* page = PageOf(tree_->currentItem());
  if (page == nullptr) return;
  // A page reloads its values each time its node is selected; a click on
  // the page shown keeps the edits it has not applied.
  if (page == pages_->currentWidget() && page->HasUnsavedChanges()) return;
  pages_->setCurrentWidget(page);
  page->Activate();
}

ServerEntry* MainWindow::EntryOfRoot(QTreeWidgetItem* root) const {
  for (const auto& e : servers_) {
    if (e->root == root) return e.get();
  }
  return nullptr;
}

ServerEntry* MainWindow::CurrentServer() const {
  QTreeWidgetItem* it = tree_->currentItem();
  while (it != nullptr && it->parent() != nullptr) it = it->parent();
  // A node's top-level ancestor is its server root. With no current item the result is null.
  return it != nullptr ? EntryOfRoot(it) : nullptr;
}

void MainWindow::MarkLost(ServerEntry* server) {
  // A null root means the server has already been removed, and then nothing is changed.
  if (server->root == nullptr) return;
  server->root->setText(0, RootText(*server) + Tr(10015));
  server->root->setIcon(0, style()->standardIcon(QStyle::SP_MessageBoxWarning));
  server->root->setForeground(0, QBrush(Qt::red));
  server->root->setToolTip(0, Tr(10017));
  // The notifier is turned off so that the closed socket, which stays readable, does not fire it
  // again.
  if (server->watch != nullptr) server->watch->setEnabled(false);
}

void MainWindow::WatchConnection(ServerEntry* server) {
  const int fd = server->session->fd();
  // A session without a socket gets no watch.
  if (fd < 0) return;
  // Between exchanges the server sends nothing: the socket turning readable
  // means it closed the connection (or broke the protocol). The window
  // thread is blocked while an exchange runs, so this never competes with
  // the worker's reads.
  server->watch = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
  connect(server->watch, &QSocketNotifier::activated, this, [this, server] {
    char byte = 0;
    // MSG_PEEK leaves the byte in place for the next exchange, and MSG_DONTWAIT keeps a spurious
    // wake-up from blocking the window thread.
    const ssize_t n = ::recv(server->session->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      server->watch->setEnabled(false);  // unasked bytes: the next exchange will tell
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // A result of 0 means an orderly close. Any error other than would-block or interrupt is
      // also reported to the session as a lost connection.
      server->session->MarkLost();
    }
  });
}

void MainWindow::RemoveServer(ServerEntry* server) {
  leave_unchecked_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{leave_unchecked_};
  // The notifier is removed first so that it cannot fire for a server that is being removed.
  if (server->watch != nullptr) {
    server->watch->setEnabled(false);
    delete server->watch;
    server->watch = nullptr;
  }
  if (server->root != nullptr) {
    if (QTreeWidgetItem* cur = tree_->currentItem()) {
      QTreeWidgetItem* top = cur;
      while (top->parent() != nullptr) top = top->parent();
      // If the current item lies inside this server's subtree, it is cleared before the subtree is
      // deleted.
      if (top == server->root) tree_->setCurrentItem(nullptr);
    }
    // The root is deleted with all its child nodes before their pages are, so no remaining node
    // refers to a deleted page.
    delete tree_->takeTopLevelItem(tree_->indexOfTopLevelItem(server->root));
    server->root = nullptr;
  }
  for (Page* p : server->pages) {
    pages_->removeWidget(p);
    delete p;
  }
  server->pages.clear();
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->get() == server) {
      // Erasing the unique_ptr destroys the entry, so server must not be used after this call
      // returns.
      servers_.erase(it);
      break;
    }
  }
  // With the last server gone, the stack falls back to the product information page.
  if (servers_.empty()) pages_->setCurrentWidget(product_info_);
}

void MainWindow::Disconnect(ServerEntry* server) {
  if (server->watch != nullptr) server->watch->setEnabled(false);
  // on_lost is cleared before the session closes, so the disconnect cannot mark the entry as lost
  // on its way out.
  server->session->on_lost = nullptr;
  server->session->Disconnect();
  RemoveServer(server);
}

int MainWindow::Reconnect(ServerEntry* server) {
  // The saved address and port, rather than the old socket's peer: a
  // session whose server went away has no peer left, and reconnecting it
  // is what the button is for.
  auto fresh = std::make_unique<ServerEntry>();
  fresh->session = std::make_unique<ServerSession>();
  fresh->address = server->address;
  fresh->port = server->port;
  fresh->account = server->account;
  fresh->password = server->password;
  fresh->account_type = server->account_type;
  // The new connection is made before the old server is dropped, so a failed connect leaves the
  // old server in place.
  if (fresh->session->Connect(fresh->address, fresh->port) != 1) {
    Warn(this, Tr(10008));
    return 0;
  }
  // From this point the old entry is gone. A failed login below leaves the server absent from the
  // tree and returns 0.
  Disconnect(server);
  const LoginOutcome out = fresh->session->Login(fresh->account, fresh->password, fresh->account_type);
  if (out.ok != 1) {
    Warn(this, Tr(10009) + Tr(out.text_id));
    return 0;
  }
  AddServer(std::move(fresh));
  return 1;
}

}  // namespace nb::client
