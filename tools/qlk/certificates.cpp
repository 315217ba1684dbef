#include "certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

namespace tool {

namespace {

constexpr char kXmppAddress[] = "1.3.6.1.5.5.7.8.5";

using Bio = std::unique_ptr<BIO, Ended<BIO_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Ended<GENERAL_NAMES_free>>;
using OpensslText = std::unique_ptr<unsigned char, void (*)(unsigned char *)>;

Bio open_file(const std::string &path) { return Bio(BIO_new_file(path.c_str(), "r")); }

int give_passphrase(char *buffer, int size, int, void *secret) {
  const std::string &text = static_cast<const Secret *>(secret)->text();
  if (text.empty() || text.size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<int>(text.size());
}

std::string utf8(const ASN1_STRING *string) {
  unsigned char *bytes = nullptr;
  const int length = ASN1_STRING_to_UTF8(&bytes, string);
  const OpensslText owned(bytes, [](unsigned char *text) { OPENSSL_free(text); });
  return length > 0 ? std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length)) : "";
}

std::string entry_of(const X509_NAME *name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  return index < 0 ? "" : utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

Names alternative_names(const X509 *certificate) {
  return Names(static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
}

std::string address_text(const ASN1_OCTET_STRING *bytes) {
  char text[INET6_ADDRSTRLEN] = "";
  const int family = ASN1_STRING_length(bytes) == 4 ? AF_INET : AF_INET6;
  return inet_ntop(family, ASN1_STRING_get0_data(bytes), text, sizeof text) != nullptr ? text : "";
}

std::string xmpp_address(const GENERAL_NAME *name) {
  char identifier[64] = "";
  OBJ_obj2txt(identifier, sizeof identifier, name->d.otherName->type_id, 1);
  const ASN1_TYPE *value = name->d.otherName->value;
  return std::strcmp(identifier, kXmppAddress) == 0 && value->type == V_ASN1_UTF8STRING ? utf8(value->value.utf8string) : "";
}

void add_once(std::vector<std::string> &list, const std::string &text) {
  if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// All objects of a kind that the PEM file holds.
template <typename Owner, typename Read>
std::vector<Owner> load_all(const std::string &path, Read read) {
  std::vector<Owner> list;
  const Bio file = open_file(path);
  while (file != nullptr) {
    Owner object(read(file.get(), nullptr, nullptr, nullptr));
    if (object == nullptr) break;
    list.push_back(std::move(object));
  }
  ERR_clear_error();
  return list;
}

std::string day(const ASN1_TIME *time) {
  tm parts = {};
  char text[16] = "";
  if (ASN1_TIME_to_tm(time, &parts) == 1) std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

}  // namespace

std::vector<Certificate> load_certificates(const std::string &path) { return load_all<Certificate>(path, PEM_read_bio_X509); }

std::vector<Revocations> load_revocations(const std::string &path) { return load_all<Revocations>(path, PEM_read_bio_X509_CRL); }

bool is_encrypted_key(const std::string &path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
    if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

Key load_key(const std::string &path, const Secret &passphrase) {
  const Bio file = open_file(path);
  Key key(file != nullptr ? PEM_read_bio_PrivateKey(file.get(), nullptr, give_passphrase, const_cast<Secret *>(&passphrase))
                          : nullptr);
  ERR_clear_error();
  return key;
}

std::string name_of(const X509_NAME *name) {
  if (const std::string common = entry_of(name, NID_commonName); !common.empty()) return common;
  char text[256] = "";
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

std::vector<std::string> server_names(const X509 *certificate) {
  std::vector<std::string> list;
  const Names names = alternative_names(certificate);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) add_once(list, utf8(name->d.dNSName));
    if (name->type == GEN_IPADD) add_once(list, address_text(name->d.iPAddress));
  }
  return list;
}

std::vector<std::string> user_addresses(const X509 *certificate) {
  std::vector<std::string> list;
  const Names names = alternative_names(certificate);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_OTHERNAME) add_once(list, xmpp_address(name));
    if (name->type == GEN_EMAIL) add_once(list, utf8(name->d.rfc822Name));
  }
  add_once(list, entry_of(X509_get_subject_name(certificate), NID_pkcs9_emailAddress));
  return list;
}

int days_left(const X509 *certificate) {
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate));
  return seconds < 0 && days == 0 ? -1 : days;
}

bool is_revoked(const std::vector<Revocations> &lists, X509 *certificate) {
  return std::any_of(lists.begin(), lists.end(), [&](const Revocations &list) {
    X509_REVOKED *entry = nullptr;
    return X509_NAME_cmp(X509_CRL_get_issuer(list.get()), X509_get_issuer_name(certificate)) == 0 &&
           X509_CRL_get0_by_cert(list.get(), &entry, certificate) == 1;
  });
}

bool is_expired(const X509 *certificate) { return X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0; }
bool is_not_valid_yet(const X509 *certificate) { return X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0; }
std::string first_day(const X509 *certificate) { return day(X509_get0_notBefore(certificate)); }
std::string last_day(const X509 *certificate) { return day(X509_get0_notAfter(certificate)); }

}  // namespace tool
