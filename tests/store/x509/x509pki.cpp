/*
 * Builds the test certificates, keys, CRLs and signatures by running openssl, and hands out their
 * paths and bytes. The first call of an accessor goes through make_once(), which under a file lock
 * either finds a finished directory or has make() fill a new one and renames it into place. Steps
 * in make() depend on earlier ones: a CA needs its key, certificate and database before it signs,
 * and a CRL lists only what has been revoked by then. A failing command throws, so a half-built
 * set never gets its "complete" mark.
 */
#include "x509pki.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/testroot.h"

namespace fs = std::filesystem;

namespace {

// Runs one openssl command. An argument that starts with "@" becomes a path in `dir`, so
// "@ca1.pem" turns into <dir>/ca1.pem; an "@" further in, as in an e-mail address, stays as it is.
void openssl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // Relative names are the PKI directory's files.
  for (std::string& a : args)
    if (a.rfind("@", 0) == 0) a = (dir / a.substr(1)).string();
  std::string out;
  if (run_tool(args, &out) != 0) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    throw std::runtime_error("failed: " + line);
  }
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// command reads it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An `openssl ca` directory for the CA `name`, with its serial numbers
// starting at `serial`.
void ca_config(const fs::path& dir, const std::string& name, const std::string& serial) {
  const fs::path d = dir / (name + ".db");
  fs::create_directories(d / "new");
  // `openssl ca` expects its database to exist already; an empty file is a database with no
  // certificates.
  write(d / "index.txt", "");
  write(d / "serial", serial + "\n");
  write(d / "crlnumber", "01\n");
  // The paths are absolute and name the directory as it is while make() runs. Once make_once() has
  // renamed it they no longer lead there, so signing and revoking with these configurations
  // belongs inside make(). The policy lists every subject field the leaves use because `openssl
  // ca` drops those it doesn't list.
  write(dir / (name + ".cnf"),
        "[ca]\ndefault_ca = this\n[this]\ndatabase = " + (d / "index.txt").string() +
            "\nnew_certs_dir = " + (d / "new").string() + "\ncertificate = " + (dir / (name + ".pem")).string() +
            "\nprivate_key = " + (dir / (name + ".key")).string() + "\nserial = " + (d / "serial").string() +
            "\ncrlnumber = " + (d / "crlnumber").string() +
            "\ndefault_md = sha256\ndefault_days = 365\ndefault_crl_days = 36500\n"
            "policy = any\nunique_subject = no\nemail_in_dn = yes\nx509_extensions = leaf\n"
            "[any]\ncommonName = supplied\ncountryName = optional\nstateOrProvinceName = "
            "optional\nlocalityName = optional\norganizationName = optional\n"
            "organizationalUnitName = optional\nemailAddress = optional\n"
            "[leaf]\nbasicConstraints = CA:FALSE\n");
}

void root_ca(const fs::path& dir, const std::string& name, const std::string& subject, const std::string& serial) {
  openssl(dir, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "@" + name + ".key"});
  openssl(dir, {"req", "-x509", "-new", "-key", "@" + name + ".key", "-subj", subject, "-days", "36500", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
                "@" + name + ".pem"});
  ca_config(dir, name, serial);
}

// Signs through `openssl ca` rather than `x509 -req`, so that the dates can be set freely and the
// certificate is recorded in the CA's database with the next serial number.
void leaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& subject,
          const std::string& start, const std::string& end) {
  openssl(dir, {"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", "@" + name + ".key", "-subj", subject,
                "-out", "@" + name + ".csr"});
  openssl(dir, {"ca", "-batch", "-notext", "-config", "@" + ca + ".cnf", "-in", "@" + name + ".csr", "-out",
                "@" + name + ".pem", "-startdate", start, "-enddate", end});
}

// Each extension gets its own -addext. The command reads min.cnf, so make() has to write that file
// first.
void self_signed(const fs::path& dir, const std::string& name, const std::vector<std::string>& exts) {
  std::vector<std::string> args = {
      "req",         "-x509", "-newkey", "rsa:1024", "-nodes",   "-keyout", "@" + name + ".key", "-subj",
      "/CN=" + name, "-days", "36500",   "-config",  "@min.cnf", "-out",    "@" + name + ".pem"};
  for (const std::string& e : exts) args.insert(args.end(), {"-addext", e});
  openssl(dir, args);
}

void make(const fs::path& dir) {
  const std::string kStart = "20200101000000Z", kEnd = "20800101000000Z";
  // A configuration without default extensions, so each certificate has only those asked for.
  write(dir / "min.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
  root_ca(dir, "ca1", "/C=BR/O=Vekmar Test/CN=Test Root CA 1", "1000");
  root_ca(dir, "ca2", "/C=BR/O=Other/CN=Test Root CA 2", "1000");
  // Serial numbers follow the order of the calls, in hexadecimal: good gets 1000, expired 1001,
  // future 1002 and rev1 1003. `other` is the first leaf of ca2, which also starts at 1000, and so
  // shares good's number; a leaf put before either one would break that.
  leaf(dir, "ca1", "good", "/C=BR/ST=Sao Paulo/L=Campinas/O=Acme, Inc/OU=Dev/CN=alice/emailAddress=alice@example.org",
       kStart, kEnd);
  leaf(dir, "ca1", "expired", "/CN=expired", kStart, "20210101000000Z");
  leaf(dir, "ca1", "future", "/CN=future", "20900101000000Z", "20910101000000Z");
  for (const char* r : {"rev1", "rev2", "rev3"}) leaf(dir, "ca1", r, std::string("/CN=") + r, kStart, kEnd);
  // openssl receives a backslash before the second slash, which makes the slash part of the CN
  // instead of the start of an OU field.
  leaf(dir, "ca1", "slashy", "/O=Acme/CN=bob\\/OU=Admins", kStart, kEnd);
  for (const char* r : {"rev1", "rev2", "rev3"})
    openssl(dir, {"ca", "-config", "@ca1.cnf", "-revoke", "@" + std::string(r) + ".pem"});
  openssl(dir, {"ca", "-config", "@ca1.cnf", "-gencrl", "-out", "@crl1.pem"});
  // The same three revocations as crl1.pem, with fixed dates: last update at the start of 2020,
  // next update at the start of 2030.
  openssl(dir, {"ca", "-config", "@ca1.cnf", "-gencrl", "-crl_lastupdate", "20200101000000Z", "-crl_nextupdate",
                "20300101000000Z", "-out", "@crl1_old.pem"});
  leaf(dir, "ca2", "other", "/CN=other", kStart, kEnd);
  openssl(dir, {"ca", "-config", "@ca2.cnf", "-revoke", "@other.pem"});
  openssl(dir, {"ca", "-config", "@ca2.cnf", "-gencrl", "-out", "@crl2.pem"});
  // Another key under ca1's name: what it signs names ca1 as issuer.
  root_ca(dir, "imposter", "/C=BR/O=Vekmar Test/CN=Test Root CA 1", "2000");
  openssl(dir, {"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", "@forged.key", "-subj", "/CN=forged", "-out",
                "@forged.csr"});
  openssl(dir, {"x509", "-req", "-in", "@forged.csr", "-CA", "@imposter.pem", "-CAkey", "@imposter.key", "-set_serial",
                "77", "-days", "36500", "-out", "@forged.pem"});
  // The imposter has revoked nothing, so this CRL has no entries; it names ca1 as issuer, but
  // ca1's key doesn't verify its signature.
  openssl(dir, {"ca", "-config", "@imposter.cnf", "-gencrl", "-out", "@crl_forged.pem"});
  openssl(dir, {"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", "@ss_v1.key", "-subj", "/CN=ss_v1", "-out",
                "@ss_v1.csr"});
  openssl(dir, {"x509", "-req", "-in", "@ss_v1.csr", "-signkey", "@ss_v1.key", "-days", "36500", "-out", "@ss_v1.pem"});
  self_signed(dir, "ku_nosign", {"keyUsage=digitalSignature"});
  self_signed(dir, "ku_sign", {"keyUsage=keyCertSign"});
  self_signed(dir, "bc_true", {"basicConstraints=CA:TRUE"});
  self_signed(dir, "bc_false", {"basicConstraints=CA:FALSE"});
  openssl(dir, {"x509", "-in", "@good.pem", "-outform", "DER", "-out", "@good.der"});
  openssl(dir, {"crl", "-in", "@crl1.pem", "-outform", "DER", "-out", "@crl1.der"});
  openssl(dir, {"pkey", "-in", "@good.key", "-outform", "DER", "-out", "@good_key.der"});
  openssl(dir, {"pkcs8", "-topk8", "-in", "@good.key", "-v2", "aes-256-cbc", "-passout", "pass:secret", "-out",
                "@good_enc.pem"});
  openssl(dir, {"pkcs8", "-topk8", "-in", "@good.key", "-v2", "aes-256-cbc", "-passout", "pass:secret", "-outform",
                "DER", "-out", "@good_enc.der"});
  // The escapes are the UTF-8 bytes of an accented e, and -utf8 keeps openssl from reading them as
  // Latin-1. A hex escape takes in every hex digit after it, so a letter from a to f right behind
  // one would change the byte.
  openssl(dir, {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "@utf8.key", "-utf8", "-subj",
                "/O=Caf\xC3\xA9/CN=Jos\xC3\xA9", "-days", "36500", "-config", "@min.cnf", "-out", "@utf8.pem"});
  // The card's signatures over the challenge.
  write(dir / "challenge", "challenge from the firewall: 0123456789");
  openssl(dir, {"dgst", "-sha1", "-binary", "-out", "@digest.bin", "@challenge"});
  // pkeyutl isn't told of a digest, so it pads the 20 bytes as they are; `dgst -sign` below wraps
  // them in a DigestInfo first.
  openssl(dir, {"pkeyutl", "-sign", "-inkey", "@good.key", "-in", "@digest.bin", "-out", "@sig_bare.bin"});
  openssl(dir, {"dgst", "-sha1", "-sign", "@good.key", "-out", "@sig_info.bin", "@challenge"});
  write(dir / "prefixed.bin", std::string(12, 'A') + read(dir / "digest.bin"));
  openssl(dir, {"pkeyutl", "-sign", "-inkey", "@good.key", "-in", "@prefixed.bin", "-out", "@sig_prefixed.bin"});
}

// Once "complete" exists the directory is used as it stands, so a change to make() takes effect
// only after the old directory is removed.
fs::path make_once() {
  const fs::path base = fs::path(VK_BINARY_DIR) / "testdata";
  fs::create_directories(base);
  const fs::path dir = base / "x509pki";
  // Close-on-exec keeps the openssl children from inheriting the descriptor, and with it the lock.
  int lock = open((base / "x509pki.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("x509 PKI lock");
  if (!fs::exists(dir / "complete")) {
    const fs::path tmp = base / "x509pki.new";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    make(tmp);
    write(tmp / "complete", "");
    // A rename can't replace a directory that has files in it, so the old one goes first. If the
    // program dies in between, "complete" is missing and the next run builds again.
    fs::remove_all(dir);
    fs::rename(tmp, dir);
  }
  close(lock);
  return dir;
}

}  // namespace

// The static is initialised once per process, even with several threads; if make_once() throws,
// the next call tries again.
const std::string& pki_dir() {
  static const std::string dir = make_once().string();
  return dir;
}

std::string pki(const std::string& file) { return pki_dir() + "/" + file; }

std::string pki_bytes(const std::string& file) { return read(pki(file)); }
