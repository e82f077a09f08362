// Session fixation through the URL: a session identifier planted in the
// query ("?PHPSESSID=...", "?jsessionid=...") or as a path parameter
// (";jsessionid=..."), where an application that accepts identifiers from
// the URL adopts it; the attacker, who chose it, then shares the victim's
// session once the victim signs in. The link is followed from the
// attacker's page or mail, so the request comes from another site.
//
// Not a value detector: the filter's check hands it the path, the query and
// the Host and Referer headers once a request. Pure and allocation-free.
#pragma once

#include <string_view>

#include "filter/detect/result.h"

namespace nb::detect {

struct SessionRequest {
  std::string_view path;     // as sent, before the query ("/a;jsessionid=X")
  std::string_view query;    // as sent, without '?'
  std::string_view host;     // the Host header's value; empty when none
  std::string_view referer;  // the Referer header's value; empty when none
};

struct SessionResult {
  // Rules:
  //   "cross-site-session-id"  a parameter named like a session cookie with
  //                            a value, in a request whose Referer names
  //                            another site than the Host
  //   "session-id-in-url"      (sensitivity 3) the same in any request, and
  //                            names that are also ordinary parameter names
  //                            (sid, sessionid, session_id, session, cfid)
  // The fragment ("name=value", at most the name and 64 bytes of value) is
  // in the query, or in the path when `in_path`.
  DetectResult hit;
  bool in_path = false;
  std::string_view name;  // the parameter's name as sent
};

SessionResult DetectSessionFixation(const SessionRequest& r, int level = 2);

// Whether `referer` is a URL whose host belongs to another site than the
// Host header `host` names. A site is a host's last two labels, or three
// under a country's second-level domain ("example.co.uk"), so
// www.example.com and shop.example.com are one site; an address is a site
// of its own. False when either cannot be read (no Host, a Referer that is
// no URL).
bool CrossSiteReferer(std::string_view host, std::string_view referer);

}  // namespace nb::detect
