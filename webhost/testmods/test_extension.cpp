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
//   "asyncslow"       the same with 64 MB (a client that stops reading leaves
//                     a write under way)
//   "pipeready"       waits (HSE_REQ_NB_WAIT_FD) for a pipe that already holds
//                     a byte; "pipetimeout" for an empty one with a 200 ms
//                     time-out; "pipehold" for an empty one without time-out
//                     (ends when the client goes); each answers with how its
//                     wait ended
//   "stats"           how sessions ended that the client never saw:
//                     "exec_gone=N async_gone=N fd_aborted=N"
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

std::atomic<int> g_exec_gone{0};
std::atomic<int> g_async_gone{0};
std::atomic<int> g_fd_aborted{0};

void OnExecDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD error) {
  if (error != 0) g_exec_gone.fetch_add(1);
  Done(ecb, HSE_STATUS_SUCCESS);
}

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

void OnAsyncWritten(EXTENSION_CONTROL_BLOCK* ecb, PVOID ctx, DWORD, DWORD error) {
  auto* job = static_cast<AsyncJob*>(ctx);
  if (error != 0) {
    g_async_gone.fetch_add(1);
    delete job;
    Done(ecb, HSE_STATUS_SUCCESS);
    return;
  }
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

struct PipeJob {
  int fds[2] = {-1, -1};
};

void EndPipe(EXTENSION_CONTROL_BLOCK* ecb, PipeJob* job) {
  int fd = job->fds[0];
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NB_FORGET_FD, &fd, nullptr, nullptr);
  ::close(job->fds[0]);
  ::close(job->fds[1]);
  delete job;
}

void OnPipe(EXTENSION_CONTROL_BLOCK* ecb, PVOID ctx, DWORD result) {
  auto* job = static_cast<PipeJob*>(ctx);
  EndPipe(ecb, job);
  if (result == HSE_NB_FD_ABORTED) {
    g_fd_aborted.fetch_add(1);
    Done(ecb, HSE_STATUS_SUCCESS);
    return;
  }
  SendWithHeader(ecb, result == HSE_NB_FD_READY ? "ready" : result == HSE_NB_FD_TIMEOUT ? "timeout" : "other");
  Done(ecb, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
}

DWORD WaitForPipe(EXTENSION_CONTROL_BLOCK* ecb, bool filled, DWORD timeout_ms) {
  auto* job = new PipeJob;
  if (::pipe2(job->fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    delete job;
    return HSE_STATUS_ERROR;
  }
  if (filled && ::write(job->fds[1], "x", 1) != 1) {
    EndPipe(ecb, job);
    return HSE_STATUS_ERROR;
  }
  HSE_NB_WAIT_FD_INFO info{};
  info.fd = job->fds[0];
  info.dwEvents = HSE_NB_FD_READ;
  info.dwTimeoutMs = timeout_ms;
  info.pfnReady = &OnPipe;
  info.pContext = job;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NB_WAIT_FD, &info, nullptr, nullptr)) {
    EndPipe(ecb, job);
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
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
  if (q == "stats") {
    const std::string out = "exec_gone=" + std::to_string(g_exec_gone.load()) +
                            " async_gone=" + std::to_string(g_async_gone.load()) +
                            " fd_aborted=" + std::to_string(g_fd_aborted.load());
    return SendWithHeader(ecb, out) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
  }
  if (q == "pipeready") return WaitForPipe(ecb, true, 5000);
  if (q == "pipetimeout") return WaitForPipe(ecb, false, 200);
  if (q == "pipehold") return WaitForPipe(ecb, false, 0);
  if (q == "async" || q == "asyncslow") {
    auto* job = new AsyncJob;
    if (q == "asyncslow") job->left = 1024;
    if (!SendHeaderOnly(ecb, static_cast<uint64_t>(job->left) * kChunk) ||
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
