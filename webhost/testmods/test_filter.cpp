// A filter for the web host's tests. The request header X-Test-Mode picks what
// it does (several modes may be combined, comma-separated):
//   rewrite   pre-processed headers: "url" := X-New-Url, X-Seen := X-Orig + "-seen";
//             send-response: X-Echo := HTTP_X_SEEN
//   resp      send-response: Content-Type := text/x-filtered, Accept-Ranges removed
//   raw       raw data: every "hello" in a chunk becomes "HELLO"
//   alloccopy raw data: the chunk is copied into AllocMem memory with every
//             "hello" as "howdy", and pvInData pointed at the copy
//   swallow   raw data: every chunk emptied; end of request writes its own page
//   finish    pre-processed headers: writes a page and returns "finished"
//   vars      pre-processed headers: checks GetServerVariable sizes, reports in X-Vars
//   throttle  raw data: asks for re-delivery after 200 ms once per chunk
//   disable   URL mapping: turns its URL-mapping notification off and counts calls
//   eorclose  end of request: returns "finished" (close once the answer is out)
//   early     pre-processed headers: asks the host ahead of time to remove
//             Accept-Ranges and set X-Early (and, refused, a value with a line
//             break); X-Early-Refused reports whether that was refused
//   errorsonly pre-processed headers: asks for send response only from status 400
//   status    send-response: the status becomes 451
//   trace     records the notifications it sees; send-response adds
//             "X-Trace: <module file name>:<letters so far>"
// A copy of the module whose file name contains "high" asks for high priority.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "webhost/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Ctx {
  char mode[128];
  unsigned raw_calls;
  unsigned throttled;
  char trace[64];
};

// The file name of this copy of the module.
std::string SelfName() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&SelfName), &info) == 0 || info.dli_fname == nullptr) return "?";
  std::string path = info.dli_fname;
  return path.substr(path.rfind('/') + 1);
}

void Trace(Ctx* c, char letter) {
  size_t n = std::strlen(c->trace);
  if (n + 1 < sizeof c->trace) {
    c->trace[n] = letter;
    c->trace[n + 1] = '\0';
  }
}

bool Has(const Ctx* c, const char* m) { return c != nullptr && std::strstr(c->mode, m) != nullptr; }

std::string Var(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char buf[512];
  DWORD n = sizeof buf;
  if (!pfc->GetServerVariable(pfc, const_cast<LPSTR>(name), buf, &n)) return "<none>";
  return std::string(buf, n > 0 ? n - 1 : 0);
}

void CheckVars(HTTP_FILTER_CONTEXT* pfc) {
  std::string report;
  for (const char* name : {"REMOTE_ADDR", "HTTP_URL", "URL", "QUERY_STRING", "HTTP_METHOD",
                           "INSTANCE_ID", "HTTPS", "SERVER_PORT_SECURE", "HTTP_VERSION",
                           "HTTP_X_TEST_MODE", "HEADER_X-Test-Mode", "HTTP_HOST"}) {
    DWORD need = 0;
    BOOL ok0 = pfc->GetServerVariable(pfc, const_cast<LPSTR>(name), nullptr, &need);
    int err0 = errno;
    char small[2];
    DWORD small_n = sizeof small;
    BOOL ok1 = pfc->GetServerVariable(pfc, const_cast<LPSTR>(name), small, &small_n);
    std::string v = Var(pfc, name);
    char line[700];
    std::snprintf(line, sizeof line, "%s=%s|%u|%d%d|%u;", name, v.c_str(), need,
                  !ok0 && err0 == ERROR_INSUFFICIENT_BUFFER, ok1 ? 1 : 0, small_n);
    report += line;
  }
  // The one-call request information must say what the variables say.
  HTTP_FILTER_NB_REQUEST_INFO info{};
  info.cbSize = sizeof info - 1;
  BOOL small_ok = pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_REQUEST_INFO, &info, 0, 0);
  report += !small_ok && errno == ERROR_INSUFFICIENT_BUFFER ? "infosmall=ok;" : "infosmall=err;";
  info.cbSize = sizeof info;
  if (!pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_REQUEST_INFO, &info, 0, 0)) {
    report += "info=failed;";
  } else {
    struct Field {
      const char* var;
      const char* text;
      DWORD size;
    } fields[] = {{"REMOTE_ADDR", info.pszRemoteAddr, info.cbRemoteAddr},
                  {"HTTP_METHOD", info.pszMethod, info.cbMethod},
                  {"HTTP_URL", info.pszRawUrl, info.cbRawUrl},
                  {"URL", info.pszUrl, info.cbUrl},
                  {"QUERY_STRING", info.pszQueryString, info.cbQueryString},
                  {"HTTP_HOST", info.pszHost, info.cbHost}};
    std::string differ;
    for (const Field& f : fields) {
      std::string v = Var(pfc, f.var);
      const bool same = v == "<none>" ? f.text == nullptr && f.size == 0
                                      : f.text != nullptr && f.size == v.size() + 1 && f.text[v.size()] == '\0' &&
                                            std::memcmp(f.text, v.data(), v.size()) == 0;
      if (!same) differ += std::string(f.var) + ",";
    }
    if (std::to_string(info.dwInstanceId) != Var(pfc, "INSTANCE_ID")) differ += "INSTANCE_ID,";
    report += "info=" + (differ.empty() ? std::string("same") : differ) + ";";
  }
  // The header block without a copy must say what ALL_RAW says, after any
  // header edit of this notification too.
  HTTP_FILTER_NB_RAW_HEADERS raw{};
  raw.cbSize = sizeof raw - 1;
  BOOL raw_small = pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_RAW_HEADERS, &raw, 0, 0);
  report += !raw_small && errno == ERROR_INSUFFICIENT_BUFFER ? "rawsmall=ok;" : "rawsmall=err;";
  raw.cbSize = sizeof raw;
  if (!pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_RAW_HEADERS, &raw, 0, 0) || raw.pszHeaders == nullptr) {
    report += "raw=failed;";
  } else {
    const std::string all = Var(pfc, "ALL_RAW");
    const bool same = all != "<none>" && raw.pszHeaders[raw.cbHeaders] == '\0' &&
                      std::string_view(raw.pszHeaders, raw.cbHeaders) == all;
    report += same ? "raw=same;" : "raw=differs;";
    const bool seen = std::string_view(raw.pszHeaders, raw.cbHeaders).find("\r\nX-Seen: ") != std::string_view::npos;
    report += seen ? "rawseen=yes;" : "rawseen=no;";
  }
  DWORD n = 8;
  char b[8];
  BOOL missing = pfc->GetServerVariable(pfc, const_cast<LPSTR>("HTTP_NO_SUCH_HEADER"), b, &n);
  report += missing ? "missing=found" : (errno == ERROR_INVALID_INDEX ? "missing=ok" : "missing=err");
  std::string h = "X-Vars: " + report + "\r\n";
  pfc->AddResponseHeaders(pfc, h.data(), 0);
}

const char kPage[] = "<html><body>filter page</body></html>";

}  // namespace

EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* v) {
  v->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(v->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "test filter");
  v->dwFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS |
               SF_NOTIFY_URL_MAP | SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA |
               SF_NOTIFY_END_OF_REQUEST |
               (SelfName().find("high") != std::string::npos ? SF_NOTIFY_ORDER_HIGH : SF_NOTIFY_ORDER_LOW);
  return TRUE;
}

EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  Ctx* c = static_cast<Ctx*>(pfc->pFilterContext);
  if (c != nullptr && Has(c, "trace")) {
    Trace(c, type == SF_NOTIFY_URL_MAP ? 'U' : type == SF_NOTIFY_SEND_RESPONSE ? 'S'
             : type == SF_NOTIFY_SEND_RAW_DATA ? 'R' : type == SF_NOTIFY_END_OF_REQUEST ? 'E' : '?');
  }
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS: {
      auto* ph = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(data);
      c = static_cast<Ctx*>(pfc->AllocMem(pfc, sizeof(Ctx), 0));
      if (c == nullptr) return SF_STATUS_REQ_ERROR;
      std::memset(c, 0, sizeof *c);
      DWORD n = sizeof c->mode;
      if (!ph->GetHeader(pfc, const_cast<LPSTR>("X-Test-Mode:"), c->mode, &n)) c->mode[0] = '\0';
      pfc->pFilterContext = c;
      if (Has(c, "vars")) {
        // Asked before the edits below, so a block kept from before them
        // would show in CheckVars.
        HTTP_FILTER_NB_RAW_HEADERS raw{};
        raw.cbSize = sizeof raw;
        pfc->ServerSupportFunction(pfc, SF_REQ_NB_GET_RAW_HEADERS, &raw, 0, 0);
      }
      if (Has(c, "rewrite")) {
        char url[256];
        DWORD un = sizeof url;
        if (ph->GetHeader(pfc, const_cast<LPSTR>("X-New-Url:"), url, &un)) {
          ph->SetHeader(pfc, const_cast<LPSTR>("url"), url);
        }
        char orig[128];
        DWORD on = sizeof orig;
        if (ph->GetHeader(pfc, const_cast<LPSTR>("X-Orig:"), orig, &on)) {
          std::string seen = std::string(orig) + "-seen";
          ph->SetHeader(pfc, const_cast<LPSTR>("X-Seen:"), seen.data());
        }
      }
      if (Has(c, "vars")) CheckVars(pfc);
      if (Has(c, "early")) {
        auto edit = [pfc](const char* name, const char* value) {
          return pfc->ServerSupportFunction(pfc, SF_REQ_NB_SET_RESPONSE_HEADER, const_cast<char*>(name),
                                            reinterpret_cast<ULONG_PTR>(value), 0);
        };
        edit("Accept-Ranges:", nullptr);
        edit("X-Early", "first");
        edit("X-Early:", "yes");  // the later edit of a name wins
        BOOL split = edit("X-Split:", "a\r\nInjected: 1");
        const bool refused = !split && errno == ERROR_INVALID_PARAMETER;
        std::string h = std::string("X-Early-Refused: ") + (refused ? "yes" : "no") + "\r\n";
        pfc->AddResponseHeaders(pfc, h.data(), 0);
      }
      if (Has(c, "errorsonly")) pfc->ServerSupportFunction(pfc, SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS, nullptr, 400, 0);
      if (Has(c, "trace")) Trace(c, 'P');
      if (Has(c, "finish")) {
        std::string page = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(sizeof kPage - 1) + "\r\n\r\n" + kPage;
        DWORD len = static_cast<DWORD>(page.size());
        pfc->WriteClient(pfc, page.data(), &len, 0);
        return SF_STATUS_REQ_FINISHED;
      }
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    case SF_NOTIFY_URL_MAP:
      if (Has(c, "disable")) {
        pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, SF_NOTIFY_URL_MAP, 0);
        pfc->AddResponseHeaders(pfc, const_cast<LPSTR>("X-Url-Map: 1\r\n"), 0);
      }
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_SEND_RESPONSE: {
      auto* sr = static_cast<HTTP_FILTER_SEND_RESPONSE*>(data);
      if (Has(c, "rewrite")) {
        std::string seen = Var(pfc, "HTTP_X_SEEN");
        sr->SetHeader(pfc, const_cast<LPSTR>("X-Echo:"), seen.data());
      }
      if (Has(c, "trace")) {
        std::string t = SelfName() + ":" + c->trace;
        sr->AddHeader(pfc, const_cast<LPSTR>("X-Trace:"), t.data());
      }
      if (Has(c, "status")) sr->HttpStatus = 451;
      if (Has(c, "resp")) {
        sr->SetHeader(pfc, const_cast<LPSTR>("Content-Type:"), const_cast<LPSTR>("text/x-filtered"));
        sr->SetHeader(pfc, const_cast<LPSTR>("Accept-Ranges:"), const_cast<LPSTR>(""));
        char st[16];
        std::snprintf(st, sizeof st, "%u", sr->HttpStatus);
        sr->AddHeader(pfc, const_cast<LPSTR>("X-Status:"), st);
      }
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    case SF_NOTIFY_SEND_RAW_DATA: {
      auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(data);
      if (c == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
      ++c->raw_calls;
      if (Has(c, "throttle") && c->throttled < c->raw_calls) {
        c->throttled = c->raw_calls + 1;  // the re-delivery counts as a call too
        pfc->ServerSupportFunction(pfc, SF_REQ_NB_REDELIVER_AFTER, nullptr, 200, 0);
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
      }
      if (Has(c, "raw")) {
        char* p = static_cast<char*>(raw->pvInData);
        for (DWORD i = 0; i + 5 <= raw->cbInData; ++i) {
          if (std::memcmp(p + i, "hello", 5) == 0) std::memcpy(p + i, "HELLO", 5);
        }
      }
      if (Has(c, "alloccopy") && raw->cbInData > 0) {
        char* copy = static_cast<char*>(pfc->AllocMem(pfc, raw->cbInData, 0));
        if (copy == nullptr) return SF_STATUS_REQ_ERROR;
        std::memcpy(copy, raw->pvInData, raw->cbInData);
        for (DWORD i = 0; i + 5 <= raw->cbInData; ++i) {
          if (std::memcmp(copy + i, "hello", 5) == 0) std::memcpy(copy + i, "howdy", 5);
        }
        raw->pvInData = copy;
      }
      if (Has(c, "swallow")) raw->cbInData = 0;
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    case SF_NOTIFY_END_OF_REQUEST:
      if (Has(c, "swallow")) {
        std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(sizeof kPage - 1) + "\r\n\r\n" + kPage;
        DWORD len = static_cast<DWORD>(page.size());
        pfc->WriteClient(pfc, page.data(), &len, 0);
      }
      if (Has(c, "eorclose")) {
        pfc->pFilterContext = nullptr;
        return SF_STATUS_REQ_FINISHED;
      }
      pfc->pFilterContext = nullptr;
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    default:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

EXPORT BOOL TerminateFilter(DWORD) { return TRUE; }
