// test_ca.cpp - a CA of a test's own, with the openssl command.

#include "test_ca.h"

#include "child_process.h"
#include "failure.h"
#include "util.h"

#include <unistd.h>

namespace {

constexpr const char *OPENSSL = "/usr/bin/openssl";

// What openssl ca needs: where it keeps its records, and that it copies the
// request's subjectAltName into the certificate.
std::string ca_config(const std::string &dir)
{
    return "[ca]\n"
           "default_ca = test_ca\n"
           "[test_ca]\n"
           "database = " + dir + "/index.txt\n"
           "new_certs_dir = " + dir + "\n"
           "serial = " + dir + "/serial\n"
           "default_md = sha256\n"
           "policy = any_name\n"
           "copy_extensions = copy\n"
           "unique_subject = no\n"
           "[any_name]\n"
           "commonName = supplied\n";
}

// The first name of sans, for the subject's CN.
std::string first_name(const std::string &sans)
{
    std::size_t colon = sans.find(':'), comma = sans.find(',');
    return colon == std::string::npos ? sans : sans.substr(colon + 1, comma == std::string::npos ? comma : comma - colon - 1);
}

}   // namespace

std::string test_ca_missing()
{
    return access(OPENSSL, X_OK) == 0 ? std::string() : "the openssl command is not installed (Debian package openssl)";
}

bool test_ca::run(const std::string &what, const std::string &command)
{
    run_result r = run_program({"/bin/sh", "-ec", command}, dir_, 30000);
    if (r.status != 0)
        harness_failure("openssl could not make " + what + ":\n" + command + "\n" + r.err);
    return r.status == 0;
}

test_ca::test_ca(const std::string &dir, const std::string &name) : dir_(dir + "/" + name)
{
    make_dir(dir_);
    if (!write_file(dir_ + "/ca.cnf", ca_config(dir_)) || !write_file(dir_ + "/index.txt", "")
        || !write_file(dir_ + "/serial", "1000\n")) {
        harness_failure("cannot write the CA's files in " + dir_);
        return;
    }
    ok = run("the CA " + name,
             std::string(OPENSSL) + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30"
                 " -subj '/CN=ringwatch test " + name + "' -keyout ca.key -out ca.pem");
}

std::string test_ca::certificate() const
{
    return dir_ + "/ca.pem";
}

std::string test_ca::issue(const std::string &base, const std::string &sans, const std::string &start,
                           const std::string &end)
{
    std::string dates = start.empty() ? " -days 30" : " -startdate " + start + " -enddate " + end;
    std::string path = dir_ + "/" + base;
    bool made = ok
        && run(base, std::string(OPENSSL) + " req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                         " -subj '/CN=" + first_name(sans) + "' -addext 'subjectAltName=" + sans + "'"
                         " -keyout " + base + ".key -out " + base + ".csr && "
                         + OPENSSL + " ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key"
                         + dates + " -in " + base + ".csr -out " + base + ".pem");
    return made ? path : std::string();
}
