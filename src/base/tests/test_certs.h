// A throw-away certificate authority for the TLS tests, made with the
// openssl command at test time: nothing secret is ever committed, and every
// run has keys of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace testcerts {

// Runs openssl with args, its output into dir/openssl.out; true on success.
inline bool openssl(const std::string &dir, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((dir + "/openssl.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        static char program[] = "/usr/bin/openssl";
        argv.push_back(program);
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool haveOpenssl() {
    return access("/usr/bin/openssl", X_OK) == 0;
}

// dir/NAME.pem and dir/NAME.key: a self-signed authority.
inline bool makeAuthority(const std::string &dir, const std::string &name) {
    return openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", dir + "/" + name + ".key", "-out",
                         dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

// dir/NAME.pem (the certificate, then the authority's, as a chain) and
// dir/NAME.key: a server certificate for the names (DNS:localhost,
// IP:127.0.0.1, say) signed by the authority ca. days 0 makes one that
// expires the second it is made.
inline bool makeServer(const std::string &dir, const std::string &name, const std::string &ca,
                       const std::string &altNames, int days = 2, int serial = 2) {
    std::string ext = dir + "/" + name + ".ext";
    FILE *f = fopen(ext.c_str(), "we");
    if (f == nullptr) return false;
    fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\n", altNames.c_str());
    fclose(f);
    std::string leaf = dir + "/" + name + ".leaf";
    if (!openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr",
                       "-subj", "/CN=" + name}) ||
        !openssl(dir,
                 {"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/" + ca + ".pem",
                  "-CAkey", dir + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-days",
                  std::to_string(days), "-extfile", ext, "-out", leaf})) {
        return false;
    }
    // The chain: the server's own certificate first, then its issuer's.
    std::string chain;
    for (const std::string &part : {leaf, dir + "/" + ca + ".pem"}) {
        FILE *in = fopen(part.c_str(), "re");
        if (in == nullptr) return false;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) chain.append(buffer, n);
        fclose(in);
    }
    FILE *out = fopen((dir + "/" + name + ".pem").c_str(), "we");
    if (out == nullptr) return false;
    bool ok = fwrite(chain.data(), 1, chain.size(), out) == chain.size();
    return fclose(out) == 0 && ok;
}

}  // namespace testcerts
