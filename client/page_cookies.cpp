// The COOKIES page (19000): the cookie content filter, off, with the
// administrator's own keywords, or with the built-in list (the wiring the
// POST page shares).
#include "client/policy_pages.h"

#include <QAbstractButton>

#include <memory>

#include "client/ui_texts.h"

namespace nb::client {

namespace {

// Word 13 of 3236: the filter blocks on any value but 0; 2 remembers that
// the list is the built-in one.
constexpr uint32_t kCookieOff = kKeywordFilterOff;
constexpr uint32_t kCookieOwn = kKeywordFilterOwn;
constexpr uint32_t kCookieBuiltIn = kKeywordFilterBuiltIn;

constexpr FieldSpec kFilter[] = {
    Radio(10137, kCookieOff).At(3236, 13),
    Radio(10138, kCookieOwn).At(3236, 13).Beside(),
    Radio(10139, kCookieBuiltIn).At(3236, 13).Beside(),
    Action(3236),
    Keywords(10120).Columns(19005, 19006).At(3236, 18).Beside().When(3236, 13, kCookieOwn),
};

constexpr GroupSpec kGroups[] = {
    {0, 19001, 12040, kFilter},
};

constexpr PageSpec kPage{19000, kGroups};

}  // namespace

const PageSpec& CookiesPage() { return kPage; }

void WireCookiesPage(PolicyForm* form) { WireBuiltInKeywords(form, 3236, policy::CookieKeywordList()); }

void WireBuiltInKeywords(PolicyForm* form, uint32_t code, std::span<const std::string_view> builtin) {
  auto* list = qobject_cast<ListEditPanel*>(form->Control(code, 18));
  auto* own = qobject_cast<QAbstractButton*>(form->Control(code, 13, kKeywordFilterOwn));
  auto* built_in = qobject_cast<QAbstractButton*>(form->Control(code, 13, kKeywordFilterBuiltIn));
  if (list == nullptr || own == nullptr || built_in == nullptr) return;
  std::vector<std::string> entries(builtin.begin(), builtin.end());
  std::vector<QStringList> rows;
  for (const KeywordRow& k : KeywordRowsOf(entries)) {
    rows.push_back({QString::fromStdString(k.keyword), Tr(k.method == kMethodRegExp ? 17052 : 17051)});
  }
  auto kept = std::make_shared<std::vector<QStringList>>();
  QObject::connect(built_in, &QAbstractButton::clicked, list, [list, kept, rows] {
    if (list->Rows() == rows) return;
    *kept = list->Rows();
    list->SetRows(rows);
    emit list->changed();
  });
  QObject::connect(own, &QAbstractButton::clicked, list, [list, kept] {
    if (kept->empty()) return;
    list->SetRows(*kept);
    kept->clear();
    emit list->changed();
  });
}

}  // namespace nb::client
