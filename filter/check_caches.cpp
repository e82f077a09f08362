// What the check families keep in a state record between requests (the
// dynamic privilege list's entries, the keyword lists' compiled caches), and
// its release when the record is reset or the module goes.
#include <cstdlib>

#include "filter/checks.h"
#include "filter/keyword_match.h"

namespace nb::filter {

void ReleaseCheckCaches(FilterState* state) {
  if (state == nullptr) return;
  std::free(state->dynamic_privilege.entries);
  state->dynamic_privilege = DynamicPrivilegeList{};
  for (RegexCache& cache : state->regex) ReleaseRegexCache(&cache);
}

}  // namespace nb::filter
