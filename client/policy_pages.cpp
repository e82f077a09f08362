/*
 * Maps policy-container tab title codes to page tables and optional button-wiring functions, and
 * builds PolicyForm pages from that table. MakePolicyPage scans for the first row with the
 * requested title, constructs the form from that row's spec and only then wires its buttons. The
 * product-system page is built outside the table, always with scope "Global".
 */
#include "client/policy_pages.h"

namespace nb::client {

namespace {

// One row per container tab that has its page; a new page adds its row.
constexpr PolicyPageEntry kPages[] = {
    {12000, ControlPolicyPage, WireControlPolicyPage},
    {13000, IpPage, WireIpPage},
    {14000, ProactiveDefencePage, nullptr},
    {15000, HotlinkPage, nullptr},
    {16000, HttpHeaderPage, nullptr},
    {17000, UrlPage, WireUrlPage},
    {18000, PostPage, WirePostPage},
    {19000, CookiesPage, WireCookiesPage},
    {20000, ResponsePage, WireResponsePage},
    {26000, BandwidthPage, WireBandwidthPage},
    {35000, DynamicPrivilegeIpPage, nullptr},
    {34000, ReverseProxyPage, WireReverseProxyPage},
};

}  // namespace

std::span<const PolicyPageEntry> PolicyPageEntries() { return kPages; }

PolicyForm* MakePolicyPage(QWidget* parent, uint32_t title, ServerEntry* server, const QString& scope) {
  for (const PolicyPageEntry& e : kPages) {
    if (e.title != title) continue;
    auto* form = new PolicyForm(parent, e.spec(), server, scope);
    // Rows with a null wire function produce a form whose buttons are left unwired.
    if (e.wire != nullptr) e.wire(form);
    return form;
  }
  return nullptr;
}

PolicyForm* MakeProductSystemPage(QWidget* parent, ServerEntry* server) {
  auto* form = new PolicyForm(parent, ProductSystemPage(), server, QStringLiteral("Global"));
  WireProductSystemPage(form);
  return form;
}

}  // namespace nb::client
