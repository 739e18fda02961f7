/*
 * Makes a set of test keys and certificates with the openssl command and hands out their paths.
 * The first test_pki() call in a process looks for the set in a directory next to the binaries'
 * and has make() create it if its last file is absent. The directory outlives the process, so
 * later runs and parallel test programs share one set.
 */
#include "test_pki.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "vn_test.h"

namespace vn_test {
namespace {

// The first argument is used in the failure message, so args must not be empty.
bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildResult r = run_child(argv);
  if (r.exit_code != 0) fprintf(stderr, "openssl %s failed: %s\n", args[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return fclose(f) == 0 && ok;
}

constexpr char kNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

// A leaf on the CA and the leaf's key, and its chain NAME-chain.pem.
bool leaf(const std::string& d, const std::string& name, const std::string& names, const std::string& usage,
          const std::string& days) {
  // Every leaf is signed from the same leaf.csr and so shares leaf.key; only names, usage and
  // lifetime differ. The chain file puts the leaf before the CA, the order in which a TLS server
  // presents them.
  const std::string base = d + "/" + name;
  return write_text(base + ".ext", "subjectAltName=" + names +
                                       "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=" +
                                       usage + "\n") &&
         openssl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", days, "-extfile", base + ".ext", "-out", base + ".pem"}) &&
         write_text(base + "-chain.pem", read_file(base + ".pem") + read_file(d + "/ca.pem"));
}

// EC P-256 keys: quick to make, and every peer speaks them.
bool make(const std::string& d) {
  const std::vector<std::string> ec = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
  auto genkey = [&](const std::string& out) {
    std::vector<std::string> a = {"genpkey"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), {"-out", out});
    return openssl(a);
  };
  // Each step needs files from earlier ones, and the first failure ends the chain. No certificate
  // is made for other.key, so it serves as a mismatched key. A lifetime of -1 days puts the end of
  // "expired" a day in the past. A new file belongs at the end, with the marker in build() moved
  // to it, so that older sets are replaced.
  return genkey(d + "/ca.key") && genkey(d + "/leaf.key") && genkey(d + "/other.key") &&
         openssl({"req", "-x509", "-new", "-key", d + "/ca.key", "-out", d + "/ca.pem", "-days", "3650", "-subj",
                  "/CN=vnrt test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"}) &&
         openssl({"req", "-new", "-key", d + "/leaf.key", "-subj", "/CN=localhost", "-out", d + "/leaf.csr"}) &&
         leaf(d, "leaf", kNames, "serverAuth", "3650") &&
         openssl({"pkey", "-in", d + "/leaf.key", "-aes256", "-passout", "pass:secret", "-out",
                  d + "/leaf-encrypted.key"}) &&
         leaf(d, "wrong-name", "DNS:wrong.invalid", "serverAuth", "3650") &&
         leaf(d, "expired", kNames, "serverAuth", "-1") &&
         openssl({"req", "-x509", "-new", "-key", d + "/leaf.key", "-out", d + "/self-signed.pem", "-days", "3650",
                  "-subj", "/CN=localhost", "-addext", std::string("subjectAltName=") + kNames}) &&
         leaf(d, "client-auth", kNames, "clientAuth", "3650");
}

TestPki build() {
  const std::string dir = std::string(VN_BIN_DIR) + "/../test-pki";
  struct stat st;
  // The file made last tells that the set is whole.
  const std::string last = dir + "/client-auth-chain.pem";
  if (stat(last.c_str(), &st) != 0) {
    // Made aside and renamed into place whole, so that a process that finds
    // the directory finds every file.  A set from before the last file was
    // added is replaced.
    std::string tmp = dir + ".XXXXXX";
    // mkdtemp fills in the X's within tmp. The name is a sibling of dir, which keeps the rename
    // inside one file system.
    if (mkdtemp(tmp.data()) == nullptr || !make(tmp)) return {};
    // The rename fails if a filled directory is already there. If that one has the marker, another
    // process finished first and its set is used; if not, it is an outdated set, removed before a
    // second try.
    if (rename(tmp.c_str(), dir.c_str()) != 0 && stat(last.c_str(), &st) != 0) {
      run_child({"/bin/rm", "-rf", dir});
      rename(tmp.c_str(), dir.c_str());
    }
    // Clears away a set that lost the race; after a successful rename there is nothing left under
    // this name.
    run_child({"/bin/rm", "-rf", tmp});
  }
  TestPki pki;
  pki.ca = dir + "/ca.pem";
  pki.chain = dir + "/leaf-chain.pem";
  pki.key = dir + "/leaf.key";
  pki.other_key = dir + "/other.key";
  pki.encrypted_key = dir + "/leaf-encrypted.key";
  pki.wrong_name_chain = dir + "/wrong-name-chain.pem";
  pki.expired_chain = dir + "/expired-chain.pem";
  pki.self_signed = dir + "/self-signed.pem";
  pki.client_auth_chain = last;
  // Looked up again on disk, so ok reflects the set in place, whichever process made it.
  pki.ok = stat(last.c_str(), &st) == 0;
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  // Initialised once even when threads call together, so one process never runs build() twice.
  static const TestPki pki = build();
  return pki;
}

}  // namespace vn_test
