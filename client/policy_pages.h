// The policy pages: each page is a table (client/page_*.cpp) that the
// framework of client/policy_form.h builds; the container's tabs and the
// product-system node find their pages here.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <span>
#include <string_view>

#include "client/policy_form.h"

namespace nb::client {

// The page tables.
const PageSpec& ControlPolicyPage();      // 12000
const PageSpec& UrlPage();                // 17000
const PageSpec& UrlSupplementPage();      // 17070, the "Custom Supplement..." dialog
const PageSpec& ProductSystemPage();      // the "Product System" node
const PageSpec& IpPage();                 // 13000
const PageSpec& DynamicWhiteIpPage();     // 25000, the dynamic white IP dialog
const PageSpec& ProactiveDefencePage();   // 14000
const PageSpec& HotlinkPage();            // 15000
const PageSpec& HttpHeaderPage();         // 16000
const PageSpec& PostPage();               // 18000
const PageSpec& CookiesPage();            // 19000
const PageSpec& ResponsePage();           // 20000
const PageSpec& BandwidthPage();          // 26000
const PageSpec& DynamicPrivilegeIpPage(); // 35000
const PageSpec& ReverseProxyPage();       // 34000

// A page of the policy container: its table, and what wires its buttons
// (null when it has none).
struct PolicyPageEntry {
  uint32_t title;
  const PageSpec& (*spec)();
  void (*wire)(PolicyForm* form);
};
// Every container tab that has a page (the others stay placeholders).
std::span<const PolicyPageEntry> PolicyPageEntries();

// The container tab `title`'s page, or null when it has none yet.
PolicyForm* MakePolicyPage(QWidget* parent, uint32_t title, ServerEntry* server, const QString& scope);
// The product system page (scope "Global").
PolicyForm* MakeProductSystemPage(QWidget* parent, ServerEntry* server);

// The buttons of the pages.
void WireControlPolicyPage(PolicyForm* form);
void WireUrlPage(PolicyForm* form);
void WireProductSystemPage(PolicyForm* form);
void WireIpPage(PolicyForm* form);
void WirePostPage(PolicyForm* form);
void WireCookiesPage(PolicyForm* form);
void WireResponsePage(PolicyForm* form);
void WireBandwidthPage(PolicyForm* form);
void WireReverseProxyPage(PolicyForm* form);

// The keyword filters whose word 13 is 0 (off), 1 (the administrator's
// keywords in slot 18) or 2 (the built-in list `builtin`, written to slot 18
// as the filter reads only that slot): choosing built-in shows that list
// and marks the group changed; going back to the own keywords gives back
// the rows shown before. The POST body and the COOKIES filters.
inline constexpr uint32_t kKeywordFilterOff = 0;
inline constexpr uint32_t kKeywordFilterOwn = 1;
inline constexpr uint32_t kKeywordFilterBuiltIn = 2;
void WireBuiltInKeywords(PolicyForm* form, uint32_t code, std::span<const std::string_view> builtin);

// "Custom Supplement..." of the Para URL tab: request 3248 for the white
// (mode 3) or black (mode 4) keyword pair; OK writes, when changed.
class UrlSupplementDialog : public QDialog {
  Q_OBJECT

 public:
  UrlSupplementDialog(QWidget* parent, ServerEntry* server, const QString& scope, uint32_t mode);
  PolicyForm* form() const { return form_; }
  // Writes the changes (when there are any) and closes; stays open when a
  // write failed.
  void accept() override;

 private:
  PolicyForm* form_ = nullptr;
};

// The dynamic white IP dialog of the IP page (request 3209); OK writes,
// when changed.
class DynamicWhiteIpDialog : public QDialog {
  Q_OBJECT

 public:
  DynamicWhiteIpDialog(QWidget* parent, ServerEntry* server, const QString& scope);
  PolicyForm* form() const { return form_; }
  void accept() override;

 private:
  PolicyForm* form_ = nullptr;
};

}  // namespace nb::client
