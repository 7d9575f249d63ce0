// lsctl make-certificate: a self-signed certificate and its private key for
// the HTTPS listener, for an administrator who has none from a CA.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/platform.h"
#include "server/https.h"
#include "base/error.h"
#include "support/settings.h"
#include "tools/commands.h"
#include "tools/options.h"

namespace ls::tools {
namespace {

constexpr const char* kUsage =
    "usage: lsctl make-certificate [--certificate PATH] [--key PATH] [--name NAME]...\n"
    "                              [--days N] [--owner ACCOUNT] [--force]\n";
constexpr int kDefaultDays = 825;  // the longest validity browsers accept for a server
constexpr int kMaxDays = 3650;

int UsageError(const std::string& message) {
  std::cerr << "lsctl make-certificate: " << message << "\n" << kUsage;
  return 2;
}

// Adds server::OpenSslReason() to what failed and throws. Within this file it is caught only to
// remove a new key file before rethrowing.
[[noreturn]] void Fail(const std::string& what) {
  throw Error("Cannot make the certificate (" + what + "): " + server::OpenSslReason());
}

// For OpenSSL calls that return 1 on success; 0 and every other value count as failure.
void Check(int ok, const char* what) {
  if (ok != 1) Fail(what);
}

// One overload per OpenSSL type, so Owned<T> frees each object with its own free function when it
// leaves scope, also when Fail throws.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// a2i_IPADDRESS parses IPv4 or IPv6 text; the parsed bytes are freed at once, since only success
// matters.
bool IsIpAddress(const std::string& name) {
  return Owned<ASN1_OCTET_STRING>(a2i_IPADDRESS(name.c_str())) != nullptr;
}

// A DNS name as a certificate carries it: labels of letters, digits and
// hyphens (and "_", which some internal names have), a leading "*." allowed.
bool IsDnsName(const std::string& name) {
  // 253 characters is the longest DNS name in text form.
  if (name.empty() || name.size() > 253) return false;
  std::string_view rest = name;
  // Only a single leading "*." is stripped; a "*" anywhere else fails the character check.
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest.empty() || rest.front() == '.' || rest.back() == '.') return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // Here i is never 0, because a leading dot was refused above, so rest[i - 1] is in range;
    // "a..b" fails at the second dot.
    if (c == '.' && rest[i - 1] == '.') return false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// ASCII case-insensitive, so "LOCALHOST" and "localhost" count as one name.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it is self-signed; the "hash" key
  // identifier is computed from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // value is in OpenSSL's configuration syntax, such as "critical,CA:FALSE"; a rejected value
  // fails with the extension's short name.
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) Fail(std::string("extension ") + OBJ_nid2sn(nid));
  Check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// Writes through a memory BIO and copies the text out; the BIO's buffer is wiped before it is
// freed, because it may hold the private key.
std::string PemOf(const std::function<int(BIO*)>& write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) Fail("writing PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return out;
}

// notAfter stays empty when the end date cannot be printed.
struct Made {
  std::string certificatePem;
  std::string keyPem;
  std::string notAfter;
};

// An ECDSA P-256 key (every TLS 1.2 and 1.3 client speaks it, and it is
// Mozilla's choice for "intermediate") and a certificate over it for the
// names: the first as subject, all as subject alternative names (what
// clients check), for TLS servers only.
Made MakeCertificate(const std::vector<std::string>& names, int days) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  Owned<X509> cert(X509_new());
  if (!cert) Fail("X509_new");
  Check(X509_set_version(cert.get(), 2), "version");  // v3
  // A random positive serial number of 127 bits: two certificates made for
  // the same names are never taken for one another.
  unsigned char serialBytes[16];
  platform::SecureRandom(serialBytes, sizeof serialBytes);
  // Clearing the top bit keeps the 128-bit big-endian number positive: a first byte of 0xC3
  // becomes 0x43.
  serialBytes[0] &= 0x7F;
  Owned<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    Fail("serial number");
  // Valid from an hour ago: a client whose clock is a little behind accepts it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr))
    Fail("validity");
  Check(X509_set_pubkey(cert.get(), key.get()), "public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Only the common name is cut to 64 bytes; the full name still goes into the alternative names.
  const std::string cn = names.front().substr(0, 64);  // the longest common name allowed
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
  // Issuer and subject are the same name, as in any self-signed certificate.
  Check(X509_set_issuer_name(cert.get(), subject), "issuer");
  std::string alternatives;
  for (const auto& name : names) {
    if (!alternatives.empty()) alternatives += ',';
    // For host, localhost and ::1 this builds "DNS:host,DNS:localhost,IP:::1".
    alternatives += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, alternatives);
  // X509_sign returns the signature's size, so only 0 or less is failure, unlike the calls under
  // Check.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Fail("signature");

  Made made;
  made.certificatePem = PemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  made.keyPem = PemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  Owned<BIO> when(BIO_new(BIO_s_mem()));
  // A failure to print the end date leaves notAfter empty and does not fail the certificate.
  if (when && ASN1_TIME_print(when.get(), X509_get0_notAfter(cert.get())) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(when.get(), &data);
    made.notAfter.assign(data, static_cast<size_t>(size));
  }
  return made;
}

}  // namespace

// Reads the options, takes the default files from the [https] settings, and refuses to replace
// existing files without --force. It then builds the list of names, makes the pair, and writes the
// key before the certificate. Exit 2 is for usage errors and 1 for an existing file; other
// failures throw.
int CmdMakeCertificate(const std::vector<std::string>& args) {
  std::optional<std::string> certificate, key, owner;
  std::vector<std::string> extraNames;
  int days = kDefaultDays;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage
                << "  writes a self-signed certificate and its private key (ECDSA P-256) for\n"
                   "  the HTTPS listener, for this host's names (its host name, its fully\n"
                   "  qualified name, localhost, 127.0.0.1 and ::1) and each --name (a host\n"
                   "  name or IP address the console is reached by). The files default to\n"
                   "  [https] certificate and key of the settings (lsserver.crt and\n"
                   "  lsserver.key in the Settings folder). The key is readable by its owner\n"
                   "  only; --owner gives both files to ACCOUNT, the account the service\n"
                   "  runs as (needs root). Existing files are kept unless --force is given.\n"
                   "  --days: validity in days, 1 to 3650 (default 825).\n";
      return 0;
    }
    OptionWord option = SplitOption(a);
    // --force with a value attached falls through to the unknown-option error.
    if (option.name == "--force" && !option.value) {
      force = true;
      continue;
    }
    if (option.name != "--certificate" && option.name != "--key" && option.name != "--name" &&
        option.name != "--days" && option.name != "--owner")
      return UsageError("unknown option '" + a + "'");
    if (!TakeValue(args, i, option)) return UsageError("option " + option.name + " needs a value");
    const std::string& value = *option.value;
    // An empty value is refused for every option, with the same message as a missing one.
    if (value.empty()) return UsageError("option " + option.name + " needs a value");
    if (option.name == "--certificate") {
      certificate = value;
    } else if (option.name == "--key") {
      key = value;
    } else if (option.name == "--owner") {
      owner = value;
    } else if (option.name == "--name") {
      if (!IsIpAddress(value) && !IsDnsName(value))
        return UsageError("'" + value + "' is neither a host name nor an IP address");
      extraNames.push_back(value);
    } else {
      size_t used = 0;
      int parsed = 0;
      try {
        // stoi may stop early, so used must reach the end: "30d" is refused. A number out of int's
        // range throws out_of_range, which sets used to 0 and is refused as well.
        parsed = std::stoi(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != value.size() || parsed < 1 || parsed > kMaxDays)
        return UsageError("--days takes a whole number from 1 to " + std::to_string(kMaxDays));
      days = parsed;
    }
  }

  const server::HttpsSettings https = server::HttpsOf(settings::ReadHttps());
  const std::string certificateFile = certificate.value_or(https.certificateFile);
  const std::string keyFile = key.value_or(https.keyFile);
  // Compared as given strings, so two spellings of one file pass this check.
  if (certificateFile == keyFile)
    return UsageError("the certificate and the key need two different files");
  std::optional<platform::Account> account;
  if (owner) {
    account = platform::FindAccount(*owner);
    if (!account) return UsageError("there is no account '" + *owner + "'");
  }
  // Checked before any key is made, so nothing is written when either file exists.
  if (!force) {
    for (const auto& file : {certificateFile, keyFile}) {
      if (platform::PathExists(file)) {
        std::cerr << "lsctl make-certificate: '" << file
                  << "' already exists; nothing was written (--force replaces it)\n";
        return 1;
      }
    }
  }

  // The host's own names first (the first is the subject), each name once.
  std::vector<std::string> names;
  // A name that is neither a DNS name nor an IP address is skipped without a message. Duplicates
  // are found without regard to case, and the first spelling is kept.
  auto add = [&names](const std::string& name) {
    if (name.empty() || (!IsDnsName(name) && !IsIpAddress(name))) return;
    for (const auto& n : names)
      if (SameName(n, name)) return;
    names.push_back(name);
  };
  // The host name goes first so that it becomes the subject. When it and the fully qualified name
  // are empty or invalid, localhost is first, so the list is never empty.
  add(platform::HostName());
  add(platform::FullyQualifiedHostName());
  add("localhost");
  add("127.0.0.1");
  add("::1");
  for (const auto& n : extraNames) add(n);

  Made made = MakeCertificate(names, days);
  // The key first: a certificate is never left without its key.
  platform::WriteFile(keyFile, made.keyPem, true, force);
  // The key text is wiped in memory once it is on disk.
  OPENSSL_cleanse(made.keyPem.data(), made.keyPem.size());
  try {
    platform::WriteFile(certificateFile, made.certificatePem, false, force);
    if (account) {
      platform::ChangeOwner(keyFile, *account);
      platform::ChangeOwner(certificateFile, *account);
    }
  } catch (...) {
    // Without --force the key file was made by this run, so it is removed; with --force it may
    // have replaced an older key and is left in place.
    if (!force) {
      std::string ignored;
      platform::RemovePath(keyFile, ignored);
    }
    throw;
  }

  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  std::cout << "Wrote the self-signed certificate '" << certificateFile << "' for " << list
            << " (valid until " << made.notAfter << ")\nand its private key '" << keyFile
            << "' (readable by "
            << (account ? "the account '" + account->name + "'" : std::string("its owner"))
            << " only).\n";
  // A port of 0 is read as HTTPS not yet set up, as the printed line says.
  if (https.port == 0)
    std::cout << "The server speaks HTTPS once [https] port is set in " << settings::FilePath()
              << ".\n";
  std::cout << "Browsers will warn about it until it is trusted, or replaced by a certificate "
               "from a CA.\n";
  return 0;
}

}  // namespace ls::tools
