#include "http/testing/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace plx::testing {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
}

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  server_->set_tcp_nodelay(true);
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

int LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return port_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already accepts connections; wait until the loop runs so that Stop() cannot
  // race its start. Bounded: 5 s.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void LoopbackServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::Url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string SeenRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void RequestLog::Add(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  std::string::size_type q = req.target.find('?');
  if (q != std::string::npos) s.query = req.target.substr(q + 1);
  s.headers = req.headers;
  s.body = req.body;
  std::lock_guard lk(mu_);
  seen_.push_back(std::move(s));
}

std::vector<SeenRequest> RequestLog::All() const {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t RequestLog::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

namespace {

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

core::Result<TestCert> MakeTestCert() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plx-cert-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return core::Error("mkdtemp failed");
  TestCert out;
  out.dir = tmpl;
  out.cert_file = out.dir + "/cert.pem";
  out.key_file = out.dir + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = AddExt(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         AddExt(cert, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         AddExt(cert, NID_subject_key_identifier, "hash") && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* mem = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509(mem, cert) == 1;
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    out.cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(mem);
  }
  if (ok) {
    FILE* f = fopen(out.key_file.c_str(), "w");
    ok = f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f != nullptr) fclose(f);
    std::ofstream(out.cert_file) << out.cert_pem;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    RemoveTestCert(out);
    return core::Error("could not make a test certificate");
  }
  return out;
}

void RemoveTestCert(const TestCert& cert) {
  std::error_code ec;
  if (!cert.dir.empty()) std::filesystem::remove_all(cert.dir, ec);
}

}  // namespace plx::testing
