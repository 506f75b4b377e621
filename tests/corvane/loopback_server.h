#pragma once

// A small HTTP(S) server on 127.0.0.1 for the configuration fetch tests: one connection at a
// time, each answered with the bytes a handler gives for the request's path. For https it
// presents a self-signed certificate made at start-up (for 127.0.0.1), which a client trusts only
// when given its PEM file.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace corvane::fixtures {

// A whole HTTP response; without a Content-Length the body ends with the connection.
inline std::string http_response(int status, const std::string& body, bool content_length = true,
                                 const std::string& headers = "") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers;
  if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  return r + body;
}

inline std::string redirect_to(const std::string& location) {
  return http_response(302, "", true, "Location: " + location + "\r\n");
}

// What a handler answers: the bytes to send, or nothing to hold the connection open unanswered.
using Answer = std::optional<std::string>;

class LoopbackServer {
 public:
  using Handler = std::function<Answer(const std::string& path)>;

  explicit LoopbackServer(Handler handler, bool tls = false) : handler_(std::move(handler)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    if (tls) make_tls();
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 8) != 0) {
      std::perror("loopback server");
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (!cert_file_.empty()) std::remove(cert_file_.c_str());
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The certificate's PEM file (https only).
  const std::string& cert_file() const { return cert_file_; }

 private:
  struct Connection {
    int fd;
    SSL* ssl = nullptr;
    ~Connection() {
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
    long read(char* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<std::size_t>(n), 0);
    }
    bool write(const std::string& data) {
      std::size_t done = 0;
      while (done < data.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 65536));
        const long n = ssl ? SSL_write(ssl, data.data() + done, chunk)
                           : ::send(fd, data.data() + done, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval timeout{5, 0};  // no read blocks the server for longer
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      Connection c{fd};
      if (ctx_) {
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) <= 0) continue;  // the client refused the certificate
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!c.ssl && !wait_readable(fd)) return;
        const long n = c.read(buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      const Answer answer = handler_(path);
      if (!answer) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      (void)c.write(*answer);
    }
  }

  void make_tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
      const std::string text(ext);
      const std::size_t eq = text.find('=');
      X509_EXTENSION* e =
          X509V3_EXT_conf(nullptr, &v3, text.substr(0, eq).c_str(), const_cast<char*>(text.c_str() + eq + 1));
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(cert, key, EVP_sha256());

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    char name_buf[] = "/tmp/corvane_test_cert_XXXXXX";
    const int fd = ::mkstemp(name_buf);
    cert_file_ = name_buf;
    if (FILE* f = ::fdopen(fd, "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string cert_file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::fixtures
