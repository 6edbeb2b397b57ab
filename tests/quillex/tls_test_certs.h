// Certificates for the TLS tests, made once per test program with openssl: a CA, host
// certificates it signed (two for 127.0.0.1 with different keys, one for another name, an expired
// one) and two self-signed ones with different keys. Each NAME.pem holds the certificate and its key (socat's form).
#ifndef QX_TESTS_TLS_TEST_CERTS_H
#define QX_TESTS_TLS_TEST_CERTS_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tls_test {

using std::string;

inline string run(const string &cmd) {
    string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Test certificates, made once: a CA, host certificates it signed (two for 127.0.0.1 with
// different keys, one for another name, an expired one) and two self-signed ones with different
// keys.
class Certs {
  public:
    static Certs &get() {
        static Certs certs;
        return certs;
    }
    bool ok = false;
    string dir;
    string crt(const string &name) const { return dir + "/" + name + ".crt"; }
    string key(const string &name) const { return dir + "/" + name + ".key"; }
    string pem(const string &name) const { return dir + "/" + name + ".pem"; }
    // The pin as the usual tools print it.
    string pin(const string &name) const {
        return run("openssl x509 -in " + crt(name) +
                   " -pubkey -noout | openssl pkey -pubin -outform der | sha256sum")
            .substr(0, 64);
    }

  private:
    Certs() {
        char tmpl[] = "/tmp/qx_tls_certs_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        const string d = dir + "/";
        const string newkey = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        string script = "set -e; cd " + dir + "\n";
        script += "openssl req -x509" + newkey +
                  "-keyout ca.key -out ca.crt -subj /CN=QxTestCA -days 3\n";
        auto signed_cert = [&](const string &name, const string &san, const string &days) {
            script += "openssl req" + newkey + "-keyout " + name + ".key -out " + name +
                      ".csr -subj /CN=" + name + "\n";
            script += "printf 'subjectAltName=" + san + "\\n' > " + name + ".ext\n";
            script += "openssl x509 -req -in " + name +
                      ".csr -CA ca.crt -CAkey ca.key "
                      "-CAcreateserial -out " +
                      name + ".crt -days " + days + " -extfile " + name + ".ext\n";
        };
        signed_cert("host", "IP:127.0.0.1", "3");
        signed_cert("host2", "IP:127.0.0.1", "3");
        signed_cert("other", "DNS:other.test", "3");
        signed_cert("expired", "IP:127.0.0.1", "-1");
        for (const char *self : {"self", "self2"})
            script += string("openssl req -x509") + newkey + "-keyout " + self + ".key -out " +
                      self +
                      ".crt -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 3\n";
        for (const char *name : {"host", "host2", "other", "expired", "self", "self2"})
            script += string("cat ") + name + ".crt " + name + ".key > " + name + ".pem\n";
        std::ofstream(d + "make.sh") << script;
        ok = system(("sh " + d + "make.sh >/dev/null 2>&1").c_str()) == 0;
    }
};

} // namespace tls_test

#endif
