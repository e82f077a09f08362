// The client end of the management protocol, shared by the command-line
// client, the GUI, the tests and the benchmark: one connection to one server
// with the login exchange and the handler messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "netmodule/archive.h"
#include "netmodule/service_request.h"
#include "netmodule/transport.h"

namespace nb::netmod {

inline constexpr uint16_t kDefaultMgmtPort = 20011;
inline constexpr int kClientReceiveTimeoutMs = 5000;

// Handler indices of the network module.
enum MgmtHandler : int32_t {
  kHandlerLogin = 0,
  kHandlerDownload = 1,
  kHandlerUpload = 2,
  kHandlerDelete = 3,
  kHandlerMakeFolder = 4,
  kHandlerFileOperation = 5,
  kHandlerServiceRequest = 6,
  kHandlerList = 7,
  kHandlerSize = 8,
  kHandlerPeerAddress = 9,
  kHandlerShell = 10,
  kHandlerCount = 11,
};

// Account kinds chosen at login.
inline constexpr int32_t kLoginAdministrator = 1;
inline constexpr int32_t kLoginUser = 0;

// Operations of handler 5.
enum FileOperation : int32_t { kFileMove = 1, kFileCopy = 2, kFileRename = 4 };

struct FolderListing {
  std::vector<std::string> folders;  // or mount points for the empty path
  std::vector<std::string> files;    // or the mount points' file-system kinds
};

class MgmtClient {
 public:
  // Connects to a dotted IPv4 address, from the local address `source` when
  // given (any of 127.0.0.0/8 on loopback). 1 or 0 (`error()` says why).
  int Connect(const std::string& address, uint16_t port, int timeout_ms = 5000,
              const std::string& source = "");
  void Close() { fd_.reset(); }
  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& error() const { return error_; }
  void set_receive_timeout_ms(int ms) { limits_.idle_timeout_ms = ms; }

  // One message each way. Send: 1 or 0. Receive: 1 with the unscrambled body.
  int Send(const ArchiveWriter& message);
  int Receive(std::vector<uint8_t>* body);

  // The login exchange. Returns 1 when logged in. Otherwise 0 and `*reason`
  // holds the server's refusal code (1..6 of the login check, 7 no challenge
  // digest, 9 no stored password), 0 for a wrong password, or -1 when the
  // network failed; `error()` is the reason's text (netmodule/client_texts.h)
  // and, for a locked login, `locked_until()` the time the lock ends. With
  // `session_records` the client also sends the login-succeeded record (2003)
  // after success, as the GUI does.
  int Login(const std::string& account, const std::string& password, int32_t kind, int* reason,
            bool session_records = true);

  // Handler 6: sends `request` (word 1 is filled with the logged-in account
  // when empty) and reads the reply into it. Returns 1 when a reply arrived
  // (`*result` = the service's result), 0 on a network or format failure.
  int Request(ServiceRequest* request, int* result);

  // The request helpers of the management pages: word 0 = `code`, word 1 =
  // the account, word 2 = get or set, word 3 = `scope` when not empty. Each
  // returns the service's result (below 1 is a refusal; -1 may have a
  // meaning of its own) or 0 when no reply came (`link_failed()` then says
  // the connection itself failed). Read values are filled only for a result
  // of 1 or more.
  int Call(ServiceRequest* request);
  // Word `word` (13..16) of a get / of a set.
  int ReadNumber(uint32_t code, const std::string& scope, int word, uint32_t* value);
  int WriteNumber(uint32_t code, const std::string& scope, int word, uint32_t value);
  // Slot 17 as one text.
  int ReadText(uint32_t code, const std::string& scope, std::string* text);
  int WriteText(uint32_t code, const std::string& scope, const std::string& text);
  // The logout record (2005: word 3 = account, word 5 = the own address
  // handler 9 reports) that ends a session. 1 when the service answered.
  int Logout();
  // True after a send or receive failed on this connection (a time-out, the
  // peer gone); cleared by Connect.
  bool link_failed() const { return link_failed_; }
  // After a refused login: true when the server refused before its
  // challenge (the login check), false for a wrong answer or no answer.
  bool refused_at_check() const { return refused_at_check_; }

  // Request 2008 (set): stores the digest of `new_password` as the password
  // of `account` (the logged-in account itself, or any account for an
  // administrator). 1 when the service took it; 0 otherwise (`*result` = the
  // service's result, -1 when the network failed).
  int ChangePassword(const std::string& account, const std::string& new_password, int* result);

  // Handler 9: the client's own address as the server sees it. 1 or 0.
  int PeerAddress(std::string* address);
  // Handler 7. 1 = listed, 0 = refused or failed.
  int List(const std::string& path, FolderListing* listing);
  // Handler 8 with the file and folder counts and the modify time. 1 or 0.
  int Size(const std::string& path, double* bytes, int32_t* files = nullptr,
           int32_t* folders = nullptr, double* modified = nullptr);
  // Handler 3 / 4: 1 when the server reports done.
  int Delete(const std::string& path);
  int MakeFolder(const std::string& path);
  // Handler 5: operation on `sources`, destination folder or new name.
  int FileOperation(int32_t operation, const std::vector<std::string>& sources,
                    const std::string& destination);
  // Handler 1: downloads `paths` into the local folder `local_dir` (created
  // entries keep their relative names). 1 when every byte arrived. The server
  // leaves a path it cannot or may not serve out of the stream; `missing`
  // (optional) receives the requested paths that did not arrive.
  int Download(const std::vector<std::string>& paths, const std::string& local_dir,
               int64_t* total_bytes = nullptr, std::vector<std::string>* missing = nullptr);
  // Handler 2: uploads local files or folders into `server_dir`. 1 or 0.
  int Upload(const std::vector<std::string>& local_paths, const std::string& server_dir);
  // Handler 10: turns this (logged-in) connection into a shell connection.
  int StartShell();
  // On a shell connection: sends one command line ("\r\n" is added).
  int ShellSend(const std::string& line);

  const std::string& account() const { return account_; }
  // After a login refused as locked: when the lock ends (seconds since the
  // epoch, this machine's clock); 0 when the server did not say.
  int64_t locked_until() const { return locked_until_; }

 private:
  int Fail(const std::string& why);
  int SendHandlerPath(int32_t handler, const std::string& path);
  int ReceiveInt(int32_t* v);

  UniqueFd fd_;
  ReceiveLimits limits_{64 * 1024 * 1024, kClientReceiveTimeoutMs, kClientReceiveTimeoutMs};
  std::string error_;
  std::string account_;
  int64_t locked_until_ = 0;
  bool link_failed_ = false;
  bool refused_at_check_ = false;
};

// True when `rel` is a relative path ('/'-separated) that stays inside the
// folder it is taken relative to (no "..", ".", backslash or leading '/').
bool IsSafeRelativePath(const std::string& rel);

// The answer a client gives to a login challenge: digest(challenge + digest(password)).
std::string LoginAnswer(const std::string& challenge, const std::string& password);

}  // namespace nb::netmod
