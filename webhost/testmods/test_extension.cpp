// A wildcard extension for the web host's tests; the query string picks:
//   (none) or "exec"  hand the request to the next handler (the static files)
//                     with HSE_REQ_EXEC_URL and finish in the completion routine
//   "echo"            answer with the method, the body length and the body
//                     (pre-read part plus ReadClient), keeping the connection
//   "thread"          answer 100 ms later from a thread of its own (pending)
//   "raw"             write a complete response of its own with WriteClient
//   "silent"          end at once without an answer (HSE_STATUS_SUCCESS)
//   "chunked"         a chunked answer with its last chunk; "chunkedopen" without it
//   "big"             8 MB from a thread of its own in 64 KB synchronous writes
//   "async"           1 MB in 64 KB HSE_IO_ASYNC writes, each started by the
//                     completion of the one before
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "webhost/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Done(EXTENSION_CONTROL_BLOCK* ecb, DWORD status) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

void OnExecDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) { Done(ecb, HSE_STATUS_SUCCESS); }

BOOL SendWithHeader(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
  std::string headers = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = "200 OK";
  info.cchStatus = 6;
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = TRUE;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                  nullptr)) {
    return FALSE;
  }
  DWORD n = static_cast<DWORD>(body.size());
  return ecb->WriteClient(ecb->ConnID, const_cast<char*>(body.data()), &n, HSE_IO_SYNC);
}

constexpr DWORD kChunk = 64 * 1024;

struct AsyncJob {
  std::string chunk = std::string(kChunk, 'a');
  int left = 16;
};

void OnAsyncWritten(EXTENSION_CONTROL_BLOCK* ecb, PVOID ctx, DWORD, DWORD) {
  auto* job = static_cast<AsyncJob*>(ctx);
  if (job->left-- == 0) {
    delete job;
    Done(ecb, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
    return;
  }
  DWORD n = kChunk;
  if (!ecb->WriteClient(ecb->ConnID, job->chunk.data(), &n, HSE_IO_ASYNC)) {
    delete job;
    Done(ecb, HSE_STATUS_ERROR);
  }
}

BOOL SendHeaderOnly(EXTENSION_CONTROL_BLOCK* ecb, uint64_t length) {
  std::string headers = "Content-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(length) + "\r\n\r\n";
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = "200 OK";
  info.pszHeader = headers.c_str();
  info.fKeepConn = TRUE;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                    nullptr);
}

}  // namespace

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* v) {
  v->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::snprintf(v->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "test extension");
  return TRUE;
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string q = ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : "";
  if (q == "silent") return HSE_STATUS_SUCCESS;
  if (q == "echo") {
    std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
    char buf[4096];
    while (true) {
      DWORD n = sizeof buf;
      if (!ecb->ReadClient(ecb->ConnID, buf, &n) || n == 0) break;
      body.append(buf, n);
    }
    std::string out = std::string(ecb->lpszMethod) + " " + std::to_string(ecb->cbTotalBytes) + " " +
                      std::to_string(ecb->cbAvailable) + " " + body;
    return SendWithHeader(ecb, out) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
  }
  if (q == "thread") {
    std::thread([ecb] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SendWithHeader(ecb, "from a thread");
      Done(ecb, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
    }).detach();
    return HSE_STATUS_PENDING;
  }
  if (q == "big") {
    std::thread([ecb] {
      std::string chunk(kChunk, 'b');
      bool ok = SendHeaderOnly(ecb, 128ull * kChunk);
      for (int i = 0; ok && i < 128; ++i) {
        DWORD n = kChunk;
        ok = ecb->WriteClient(ecb->ConnID, chunk.data(), &n, HSE_IO_SYNC) && n == kChunk;
      }
      Done(ecb, ok ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR);
    }).detach();
    return HSE_STATUS_PENDING;
  }
  if (q == "async") {
    auto* job = new AsyncJob;
    if (!SendHeaderOnly(ecb, 16ull * kChunk) ||
        !ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                    reinterpret_cast<LPVOID>(&OnAsyncWritten),
                                    nullptr, reinterpret_cast<LPDWORD>(job))) {
      delete job;
      return HSE_STATUS_ERROR;
    }
    OnAsyncWritten(ecb, job, 0, 0);
    return HSE_STATUS_PENDING;
  }
  if (q == "chunked" || q == "chunkedopen") {
    std::string headers = "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.pszHeader = headers.c_str();
    info.fKeepConn = TRUE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    std::string body = q == "chunked" ? "5\r\nhello\r\n0\r\n\r\n" : "5\r\nhello\r\n";
    DWORD n = static_cast<DWORD>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &n, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  }
  if (q == "raw") {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    DWORD n = static_cast<DWORD>(r.size());
    ecb->WriteClient(ecb->ConnID, r.data(), &n, HSE_IO_SYNC);
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  }
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                  reinterpret_cast<LPVOID>(&OnExecDone), nullptr, nullptr)) {
    return HSE_STATUS_ERROR;
  }
  HSE_EXEC_URL_INFO info{};
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr)) {
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

EXPORT BOOL TerminateExtension(DWORD) { return TRUE; }
