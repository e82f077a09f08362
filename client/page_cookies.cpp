// The COOKIES page (19000): the cookie content filter, off, with the
// administrator's own keywords, or with the built-in list.
#include "client/policy_pages.h"

#include <QAbstractButton>

#include <memory>

#include "client/ui_texts.h"

namespace nb::client {

namespace {

// Word 13 of 3236: the filter blocks on any value but 0; 2 remembers that
// the list is the built-in one.
constexpr uint32_t kCookieOff = 0;
constexpr uint32_t kCookieOwn = 1;
constexpr uint32_t kCookieBuiltIn = 2;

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

std::vector<QStringList> BuiltInRows() {
  std::vector<std::string> entries;
  for (std::string_view e : policy::CookieKeywordList()) entries.emplace_back(e);
  std::vector<QStringList> rows;
  for (const KeywordRow& k : KeywordRowsOf(entries)) {
    rows.push_back({QString::fromStdString(k.keyword), Tr(k.method == kMethodRegExp ? 17052 : 17051)});
  }
  return rows;
}

}  // namespace

const PageSpec& CookiesPage() { return kPage; }

void WireCookiesPage(PolicyForm* form) {
  auto* list = qobject_cast<ListEditPanel*>(form->Control(3236, 18));
  auto* own = qobject_cast<QAbstractButton*>(form->Control(3236, 13, kCookieOwn));
  auto* built_in = qobject_cast<QAbstractButton*>(form->Control(3236, 13, kCookieBuiltIn));
  if (list == nullptr || own == nullptr || built_in == nullptr) return;
  // Choosing the built-in list shows it (and writes it); going back to the
  // own keywords gives back the rows that were there before.
  auto kept = std::make_shared<std::vector<QStringList>>();
  QObject::connect(built_in, &QAbstractButton::clicked, list, [list, kept] {
    const std::vector<QStringList> builtin = BuiltInRows();
    if (list->Rows() == builtin) return;
    *kept = list->Rows();
    list->SetRows(builtin);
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
