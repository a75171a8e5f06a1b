// The Internet client calls the monitor control makes: a session, a
// connection to one server, HTTP requests on it, and reads of the reply.
//
// Built on libcurl's multi interface. Reads are pull-style: the transfer
// moves only while the caller reads, and what the server sends beyond a
// small buffer waits in the network (the transfer is paused), so a
// one-byte-at-a-time reader costs no more than one buffer. Every wait is
// bounded: the connect time-out, and the receive time-out as a limit on
// inactivity (no byte for that long fails the call). A cancel flag set on
// a connection ends any wait of its requests within a few milliseconds;
// that is how a caller on another thread stops a blocked read without
// closing handles under it.
//
// The request object is a path with an optional query, already
// percent-encoded; the layer refuses anything else, so text from a page
// can never change which server, port or resource a request reaches. The
// server name must be a host name or an IP literal.
#pragma once

#include <pcwin/win32.h>

#include <atomic>
#include <cstdint>

namespace pcwin
{

struct InternetHandle;
using HINTERNET = InternetHandle *;
using INTERNET_PORT = WORD;
using DWORD_PTR = uintptr_t;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;

constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;

constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Errors of the calls below, read with InternetGetLastError.
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

// The session: agent is the User-Agent of every request; proxies are those
// of the environment (http_proxy, no_proxy), loopback addresses always
// reached directly.
HINTERNET InternetOpenA(const char *agent, DWORD accessType, const char *proxy,
                        const char *proxyBypass, DWORD flags);
// A connection: server and port, nothing is sent yet. nullptr when the
// server is no host name or IP literal, or the port is 0.
HINTERNET InternetConnectA(HINTERNET session, const char *server, INTERNET_PORT port,
                           const char *user, const char *password, DWORD service, DWORD flags,
                           DWORD_PTR context);
// Time-outs (a DWORD of milliseconds) and credentials (text of len bytes)
// of a connection; its requests take them when they are opened.
BOOL InternetSetOptionA(HINTERNET h, DWORD option, const void *buffer, DWORD len);
// The layer's cancel flag of a connection (not owned): while *flag is not
// zero, every wait of its requests fails with ERROR_INTERNET_OPERATION_CANCELLED.
BOOL InternetSetCancelFlag(HINTERNET connection, const std::atomic<uint8_t> *flag);
// A GET (or other verb) of object ("/path?query", percent-encoded) with
// version "HTTP/1.0" or "HTTP/1.1" (nullptr: 1.1).
HINTERNET HttpOpenRequestA(HINTERNET connection, const char *verb, const char *object,
                           const char *version, const char *referrer, const char **acceptTypes,
                           DWORD flags, DWORD_PTR context);
// Sends the request and waits for the reply's status and headers.
BOOL HttpSendRequestA(HINTERNET request, const char *headers, DWORD headersLen, void *optional,
                      DWORD optionalLen);
// HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER: the status as a DWORD.
BOOL HttpQueryInfoA(HINTERNET request, DWORD level, void *buffer, DWORD *len, DWORD *index);
// Up to n bytes of the body, waiting for at least one: TRUE with *read 0 at
// its end; FALSE on a time-out, a cancel or a broken connection.
BOOL InternetReadFile(HINTERNET request, void *buffer, DWORD n, DWORD *read);
BOOL InternetCloseHandle(HINTERNET h);
// The error of this thread's last failing call above.
DWORD InternetGetLastError();

// How many handles are open (tests look for leaks with it).
int InternetHandleCount();

} // namespace pcwin
