/*
 * The web host's module interface: request filters and extensions loaded with
 * dlopen. Its shape follows the classic server-module interface so that a
 * filter written against it ports to it with few changes; the declarations
 * are this project's own.
 *
 * Conventions:
 * - BOOL results: TRUE (1) success, FALSE (0) failure. On failure the reason is
 *   left in errno, with the ERROR_* names below (their values are errno values).
 * - Every callback is valid only during the call into the module that received
 *   it, except for a pending extension (HSE_STATUS_PENDING), whose ECB stays
 *   valid until HSE_REQ_DONE_WITH_SESSION.
 * - The host calls a module's entry points on its I/O threads. A module must
 *   never block there; to wait, it asks for a timer (SF_REQ_NB_REDELIVER_AFTER).
 */
#ifndef NB_WEBHOST_ISAPI_H
#define NB_WEBHOST_ISAPI_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef NB_ISAPI_BASIC_TYPES
#define NB_ISAPI_BASIC_TYPES
typedef uint32_t DWORD;
typedef int BOOL;
typedef char CHAR;
typedef uint8_t BYTE;
typedef void* PVOID;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef uintptr_t ULONG_PTR;
typedef void* HCONN;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Failure reasons, left in errno. */
#define ERROR_INSUFFICIENT_BUFFER ENOBUFS /* buffer too small; *size holds the need */
#define ERROR_INVALID_INDEX ENOENT        /* no such server variable or header */
#define ERROR_INVALID_PARAMETER EINVAL
#define ERROR_NOT_SUPPORTED ENOTSUP
#define ERROR_NO_DATA ENODATA            /* the connection is gone */
#define ERROR_BUSY EAGAIN                /* the write queue is full; try again later */

/* ------------------------------------------------------------------ filters */

#define HTTP_FILTER_REVISION 0x00060000u
#define SF_MAX_FILTER_DESC_LEN 257

/* Notification flags (GetFilterVersion's dwFlags) and notification types
 * (HttpFilterProc's notificationType carries exactly one of them). */
#define SF_NOTIFY_SECURE_PORT 0x00000001u
#define SF_NOTIFY_NONSECURE_PORT 0x00000002u
#define SF_NOTIFY_READ_RAW_DATA 0x00008000u  /* accepted, never delivered */
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000u
#define SF_NOTIFY_AUTHENTICATION 0x00002000u /* accepted, never delivered */
#define SF_NOTIFY_URL_MAP 0x00001000u
#define SF_NOTIFY_ACCESS_DENIED 0x00000800u  /* accepted, never delivered */
#define SF_NOTIFY_SEND_RESPONSE 0x00000040u
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400u
#define SF_NOTIFY_LOG 0x00000200u            /* accepted, never delivered */
#define SF_NOTIFY_END_OF_REQUEST 0x00000080u
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100u
#define SF_NOTIFY_ORDER_HIGH 0x00080000u
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000u
#define SF_NOTIFY_ORDER_LOW 0x00020000u
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW)

/* HttpFilterProc results. */
#define SF_STATUS_REQ_FINISHED 0x08000000u           /* end the request, close once sent */
#define SF_STATUS_REQ_FINISHED_KEEP_CONN 0x08000001u /* treated as SF_STATUS_REQ_FINISHED */
#define SF_STATUS_REQ_NEXT_NOTIFICATION 0x08000002u  /* go on with the next filter */
#define SF_STATUS_REQ_HANDLED_NOTIFICATION 0x08000003u /* skip later filters for this event */
#define SF_STATUS_REQ_ERROR 0x08000004u              /* 500 when nothing was sent, then close */
#define SF_STATUS_REQ_READ_NEXT 0x08000005u          /* treated as NEXT_NOTIFICATION */

/* ServerSupportFunction requests of a filter. */
enum SF_REQ_TYPE {
  SF_REQ_SEND_RESPONSE_HEADER = 0, /* pData: status text "404 Not Found"; ul1: header block */
  SF_REQ_ADD_HEADERS_ON_DENIAL = 1,
  SF_REQ_SET_NEXT_READ_SIZE = 2,
  SF_REQ_SET_PROXY_INFO = 3,
  SF_REQ_GET_CONNID = 4,
  SF_REQ_SET_CERTIFICATE_INFO = 5,
  SF_REQ_GET_PROPERTY = 6,
  SF_REQ_NORMALIZE_URL = 7,
  SF_REQ_DISABLE_NOTIFICATIONS = 8, /* ul1: notification flags this filter no longer wants */
  /* The host's own: deliver the current notification to this filter again
   * after ul1 milliseconds (at most 60000) instead of going on now. The
   * filter's HttpFilterProc result for the current call is then ignored, and
   * nothing after this filter sees the notification until the re-delivery
   * returns without asking again. Valid for SF_NOTIFY_SEND_RAW_DATA. */
  SF_REQ_NB_REDELIVER_AFTER = 0x4E420001,
  /* The host's own: the wildcard extension has nothing to do for this
   * request should it bring no body, so a request without one is served as
   * if no wildcard extension were mapped (no extension call, no hand-back).
   * A filter that checks every request in its header phase and would only
   * have its extension hand such requests back saves the round trip. pData:
   * NULL, or a header name (with or without its colon): a request that
   * carries that header keeps its extension call. Valid for
   * SF_NOTIFY_PREPROC_HEADERS. */
  SF_REQ_NB_SKIP_WILDCARD_IF_NO_BODY = 0x4E420002,
  /* The host's own: the variables a filter reads on every request, in one
   * call. pData: an HTTP_FILTER_NB_REQUEST_INFO with cbSize set by the
   * filter; the host fills it with copies of the values as they are at the
   * time of the call. Valid in every notification of a request. */
  SF_REQ_NB_GET_REQUEST_INFO = 0x4E420003,
  /* The host's own: what SetHeader on the response would do, asked for
   * before the response exists. pData: the header name (with or without its
   * colon); ul1: the value (a char*; NULL or "" removes the header). The host
   * keeps the edit and applies it, in the order asked, to every response head
   * of the request just before the send-response notifications. A filter
   * whose only send-response work is such edits can then switch that
   * notification off for the request. Valid until the response head is
   * built; at most 64 per request; a name or value that could split headers
   * fails with ERROR_INVALID_PARAMETER. */
  SF_REQ_NB_SET_RESPONSE_HEADER = 0x4E420004,
  /* The host's own: ul1 is a status (100-999). Should the response's status
   * be below it when this filter's send-response turn comes, the host does
   * not deliver it and switches off the filter's remaining send-response,
   * raw-data and end-of-request notifications for the request instead. A
   * filter that acts only on error answers skips the rest of a successful
   * request. Valid until the response head is built. */
  SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS = 0x4E420005,
  /* The host's own: the filter acted on a block, for the host's metrics.
   * pData: the policy family (a zero-terminated name; at most 63 characters
   * are kept); ul1: the action taken (NB_BLOCK_ACTION_*). Counted under the
   * request's site when the host keeps metrics, else nothing happens; TRUE
   * either way (FALSE with ERROR_INVALID_PARAMETER for an unknown action).
   * Takes no lock and allocates nothing. Valid in every notification. */
  SF_REQ_NB_NOTE_BLOCK = 0x4E420006,
  /* The host's own: ul1 is the generation of the policy set the filter now
   * judges requests by, for the host's metrics. Worth calling only when it
   * changes. Valid in every notification. */
  SF_REQ_NB_NOTE_POLICY_GENERATION = 0x4E420007,
  /* The host's own: the request's header block as ALL_RAW spells it, without
   * a copy. pData: an HTTP_FILTER_NB_RAW_HEADERS with cbSize set by the
   * filter; the host points pszHeaders at its own text, read-only, followed
   * by a zero byte, and sets cbHeaders to its length without that zero. The
   * text stays valid until the notification returns or the request's
   * headers change (SetHeader, AddHeader), whichever comes first. Valid in
   * every notification of a request once its headers are read. */
  SF_REQ_NB_GET_RAW_HEADERS = 0x4E420008
};

/* Actions of SF_REQ_NB_NOTE_BLOCK and HSE_REQ_NB_NOTE_BLOCK. */
#define NB_BLOCK_ACTION_DROP 0u    /* the connection dropped without an answer */
#define NB_BLOCK_ACTION_PAGE 1u    /* a block page sent */
#define NB_BLOCK_ACTION_LOG 2u     /* logged only, the request passes */
#define NB_BLOCK_ACTION_REPLACE 3u /* the offending part replaced, the request passes */

/* What SF_REQ_NB_GET_RAW_HEADERS fills in. A cbSize below
 * sizeof(HTTP_FILTER_NB_RAW_HEADERS) fails with ERROR_INSUFFICIENT_BUFFER. */
typedef struct HTTP_FILTER_NB_RAW_HEADERS {
  DWORD cbSize;
  DWORD cbHeaders;
  const CHAR* pszHeaders;
} HTTP_FILTER_NB_RAW_HEADERS, *PHTTP_FILTER_NB_RAW_HEADERS;

/* What SF_REQ_NB_GET_REQUEST_INFO fills in. Each string is a copy in the
 * request's memory (freed when the request ends, like AllocMem), writable,
 * with its terminating zero; each cb* counts the bytes with that zero, as
 * GetServerVariable's size does. pszHost is NULL (cbHost 0) when the request
 * has no Host header. A cbSize below sizeof(HTTP_FILTER_NB_REQUEST_INFO)
 * fails with ERROR_INSUFFICIENT_BUFFER. */
typedef struct HTTP_FILTER_NB_REQUEST_INFO {
  DWORD cbSize;
  DWORD dwInstanceId;  /* INSTANCE_ID */
  LPSTR pszRemoteAddr; /* REMOTE_ADDR */
  DWORD cbRemoteAddr;
  DWORD cbMethod;
  LPSTR pszMethod;     /* HTTP_METHOD */
  LPSTR pszRawUrl;     /* HTTP_URL: as sent, with the query */
  LPSTR pszUrl;        /* URL: decoded path */
  LPSTR pszQueryString; /* QUERY_STRING */
  LPSTR pszHost;       /* HTTP_HOST */
  DWORD cbRawUrl;
  DWORD cbUrl;
  DWORD cbQueryString;
  DWORD cbHost;
} HTTP_FILTER_NB_REQUEST_INFO, *PHTTP_FILTER_NB_REQUEST_INFO;

typedef struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
} HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

typedef struct HTTP_FILTER_CONTEXT HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;
  DWORD Revision;
  PVOID ServerContext; /* the host's; do not touch */
  DWORD ulReserved;
  BOOL fIsSecurePort;
  PVOID pFilterContext; /* the filter's own, NULL at the start of every request */

  /* Copies the variable with its terminating zero. *lpdwSize: in the buffer
   * size, out the bytes written, or the bytes needed when the buffer is NULL or
   * too small (then FALSE with ERROR_INSUFFICIENT_BUFFER). */
  BOOL (*GetServerVariable)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName, LPVOID lpvBuffer,
                            LPDWORD lpdwSize);
  /* Adds "Name: value\r\n" lines to the response of this request. */
  BOOL (*AddResponseHeaders)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszHeaders, DWORD dwReserved);
  /* Sends bytes to the client as they are; they pass no raw-data notification. */
  BOOL (*WriteClient)(PHTTP_FILTER_CONTEXT pfc, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  /* Memory freed by the host when the request ends. */
  LPVOID (*AllocMem)(PHTTP_FILTER_CONTEXT pfc, DWORD cbSize, DWORD dwReserved);
  BOOL (*ServerSupportFunction)(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE sfReq, PVOID pData,
                                ULONG_PTR ul1, ULONG_PTR ul2);
};

/* Pre-processed request headers (and, with SF_NOTIFY_SEND_RESPONSE, the
 * response headers). Names are given with or without the trailing colon and
 * compare without regard to case. The request also knows the special names
 * "method", "url" and "version"; setting "url" re-routes the request. A value
 * set to "" removes the header. */
typedef struct HTTP_FILTER_PREPROC_HEADERS {
  BOOL (*GetHeader)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*SetHeader)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue);
  BOOL (*AddHeader)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue);
  DWORD HttpStatus; /* response status; 0 for a request */
  DWORD dwReserved;
} HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;
typedef HTTP_FILTER_PREPROC_HEADERS HTTP_FILTER_SEND_RESPONSE;
typedef HTTP_FILTER_PREPROC_HEADERS* PHTTP_FILTER_SEND_RESPONSE;

/* URL mapping: the filter may rewrite the physical path in place (up to
 * cbPathBuff bytes with the terminating zero). */
typedef struct HTTP_FILTER_URL_MAP {
  const CHAR* pszURL;
  CHAR* pszPhysicalPath;
  DWORD cbPathBuff;
} HTTP_FILTER_URL_MAP, *PHTTP_FILTER_URL_MAP;

/* One chunk on its way to the client. The filter may point pvInData at other
 * memory (AllocMem) and change cbInData; 0 sends nothing of this chunk. */
typedef struct HTTP_FILTER_RAW_DATA {
  PVOID pvInData;
  DWORD cbInData;
  DWORD cbInBuffer;
  DWORD dwReserved;
} HTTP_FILTER_RAW_DATA, *PHTTP_FILTER_RAW_DATA;

typedef BOOL (*PFN_GetFilterVersion)(HTTP_FILTER_VERSION* pVer);
typedef DWORD (*PFN_HttpFilterProc)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                    LPVOID pvNotification);
typedef BOOL (*PFN_TerminateFilter)(DWORD dwFlags);

/* --------------------------------------------------------------- extensions */

#define HSE_VERSION_MAJOR 8
#define HSE_VERSION_MINOR 0
#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80
#define HSE_PREREAD_MAX (48u * 1024u) /* body bytes handed over in lpbData */

#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

#define HSE_REQ_SEND_RESPONSE_HEADER 3
#define HSE_REQ_DONE_WITH_SESSION 4
#define HSE_REQ_IO_COMPLETION 1005
#define HSE_REQ_SEND_RESPONSE_HEADER_EX 1016
#define HSE_REQ_EXEC_URL 1026

/* The host's own: a pending extension waits for a descriptor of its own (a
 * back-end socket) without holding a thread. The host watches the descriptor
 * on the request's I/O thread and calls pfnReady there, once, with
 * HSE_NB_FD_READY when it became readable or writable as asked, with
 * HSE_NB_FD_TIMEOUT when dwTimeoutMs (0: none) passed first, or with
 * HSE_NB_FD_ABORTED when the client connection closed meanwhile (the session
 * must still be ended with HSE_REQ_DONE_WITH_SESSION). One wait per session
 * at a time; dwEvents is HSE_NB_FD_READ or HSE_NB_FD_WRITE. The descriptor is
 * registered with that I/O thread for good, so it may serve later requests
 * of the same thread (a kept back-end connection); before closing it the
 * extension asks HSE_REQ_NB_FORGET_FD (lpvBuffer: int* fd), from a request of
 * the same thread. The host never closes such a descriptor. */
#define HSE_REQ_NB_WAIT_FD 0x4E420010
#define HSE_REQ_NB_FORGET_FD 0x4E420011
/* The host's own, as SF_REQ_NB_NOTE_BLOCK and SF_REQ_NB_NOTE_POLICY_GENERATION
 * for an extension: lpvBuffer is the family name, lpdwSize points to the
 * action (NOTE_BLOCK) or to the generation (NOTE_POLICY_GENERATION). They may
 * be called from any thread and never wait. */
#define HSE_REQ_NB_NOTE_BLOCK 0x4E420012
#define HSE_REQ_NB_NOTE_POLICY_GENERATION 0x4E420013
#define HSE_NB_FD_READ 0x1u
#define HSE_NB_FD_WRITE 0x2u
#define HSE_NB_FD_READY 0x10u
#define HSE_NB_FD_TIMEOUT 0x20u
#define HSE_NB_FD_ABORTED 0x40u

#define HSE_IO_SYNC 0x00000001u
#define HSE_IO_ASYNC 0x00000002u

#define HSE_EXEC_URL_NO_HEADERS 0x02u
#define HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR 0x04u

typedef struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;
struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode; /* status for the access log */
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes; /* request body length (0xffffffff: unknown) */
  DWORD cbAvailable;  /* bytes in lpbData */
  LPBYTE lpbData;     /* the first body bytes, at most HSE_PREREAD_MAX */
  LPSTR lpszContentType;

  BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
  /* HSE_IO_SYNC (or 0): queued at once; fails with ERROR_BUSY when the
   * connection's write queue is full. HSE_IO_ASYNC: the completion routine
   * (HSE_REQ_IO_COMPLETION) is called once the bytes have been sent. */
  BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
  /* Copies up to *lpdwSize further body bytes; *lpdwSize 0 at the end. */
  BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
  BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                LPDWORD lpdwDataType);
};

typedef void (*PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* pECB, PVOID pContext, DWORD cbIO,
                                      DWORD dwError);

typedef void (*PFN_HSE_NB_FD_READY)(EXTENSION_CONTROL_BLOCK* pECB, PVOID pContext, DWORD dwResult);

typedef struct HSE_NB_WAIT_FD_INFO {
  int fd;
  DWORD dwEvents;
  DWORD dwTimeoutMs;
  PFN_HSE_NB_FD_READY pfnReady;
  PVOID pContext;
} HSE_NB_WAIT_FD_INFO;

typedef struct HSE_SEND_HEADER_EX_INFO {
  LPCSTR pszStatus; /* "200 OK" */
  LPCSTR pszHeader; /* "Name: value\r\n..." optionally ending in an empty line */
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO, *LPHSE_SEND_HEADER_EX_INFO;

typedef struct HSE_EXEC_URL_USER_INFO HSE_EXEC_URL_USER_INFO;
typedef struct HSE_EXEC_URL_ENTITY_INFO {
  DWORD cbAvailable;
  LPVOID lpbData;
} HSE_EXEC_URL_ENTITY_INFO;

/* All-zero fields mean "the current request as it is". */
typedef struct HSE_EXEC_URL_INFO {
  LPSTR pszUrl;
  LPSTR pszMethod;
  LPSTR pszChildHeaders;
  HSE_EXEC_URL_USER_INFO* pUserInfo;
  HSE_EXEC_URL_ENTITY_INFO* pEntity;
  DWORD dwExecUrlFlags;
} HSE_EXEC_URL_INFO, *LPHSE_EXEC_URL_INFO;

typedef BOOL (*PFN_GetExtensionVersion)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HttpExtensionProc)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TerminateExtension)(DWORD dwFlags);

#define HSE_TERM_MUST_UNLOAD 0x00000002u

#ifdef __cplusplus
}
#endif

#endif /* NB_WEBHOST_ISAPI_H */
