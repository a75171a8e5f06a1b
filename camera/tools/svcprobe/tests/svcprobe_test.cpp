// svcprobe against the stub tools (tests/stubs/_netstub records each tool's
// arguments, input and environment and plays a scripted reply) and loopback
// peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

#include <cambase/base.h>
#include <cam_test/peer.h>
#include <cam_test/child.h>
#include <cam_test/root.h>
#include <cam_test/util.h>
#include <nvram/nvram.h>

#include "ftp_peer.h"

namespace
{

// Each test owns a TempRoot. Its stubs directory receives one file group per tool run (name.argv,
// .stdin, .env and .pid), plus the .reply and .hang files a test writes to steer the stub.
class Svcprobe : public ::testing::Test
{
  protected:
    Svcprobe()
    {
        cam_test::use_test_environment();
        nvram_close();
    }
    ~Svcprobe() override { nvram_close(); }

    // Prepends the svcprobe binary and points CAM_SYSLOG_FILE into the temporary root, so logged
    // verdicts can be read back from root's syslog file. Extra variables are appended after it.
    SpawnResult run(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), CAM_BIN_DIR "/svcprobe");
        SpawnOptions o;
        o.timeout_ms = 60000;
        o.env = {"CAM_SYSLOG_FILE=" + root.path("/syslog")};
        o.env.insert(o.env.end(), env.begin(), env.end());
        return spawn(args, o);
    }
    /* What the run printed after its configuration block. */
    static std::string verdicts(const SpawnResult &r)
    {
        // The configuration block ends with its "\t-n " line, as the first test's expected output
        // shows. Everything after the newline ending that line is returned. For example,
        // "...\n\t-n cam_\nSuccess!\n" gives "Success!\n". If that line is not found, the whole
        // output is returned.
        size_t p = r.out.find("\n\t-n ");
        p = p == std::string::npos ? std::string::npos : r.out.find('\n', p + 1);
        return p == std::string::npos ? r.out : r.out.substr(p + 1);
    }
    std::string stub(const std::string &file) const { return root.path("/stubs/" + file); }
    // Sets the text the stub prints as the tool's output on later runs.
    void reply(const std::string &tool, const std::string &text)
    {
        cam_test::write_file(stub(tool + ".reply"), text);
    }
    // A tool counts as started when its .argv file exists. Callers run forget_runs first so that
    // only later runs count.
    bool ran(const std::string &tool) const
    {
        return access(stub(tool + ".argv").c_str(), F_OK) == 0;
    }
    // The stub writes each argument followed by a NUL. This splits at each NUL, and any text after
    // the last NUL is dropped.
    std::vector<std::string> argv_of(const std::string &tool) const
    {
        std::string raw = cam_test::read_file(stub(tool + ".argv"));
        std::vector<std::string> out;
        for (size_t p = 0, e; (e = raw.find('\0', p)) != std::string::npos; p = e + 1)
            out.push_back(raw.substr(p, e - p));
        return out;
    }
    // Removes the .reply and .hang files as well as the records of earlier runs.
    void forget_runs() { std::filesystem::remove_all(root.path("/stubs")); }

    cam_test::TempRoot root;
};

using Args = std::vector<std::string>;

} // namespace

TEST_F(Svcprobe, OptionsUsageAndTheConfigurationBlock)
{
    // With no arguments the usage text is printed and the exit status is 0. An unknown option
    // gives status 1 and a message on standard error.
    auto r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--attachment"), std::string::npos) << r.out;
    EXPECT_EQ(run({"-h"}).status, 0);
    r = run({"-x", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option `x'\nTry `"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("svcprobe --help' for more information.\n"), std::string::npos);

    // The block lists every option in a fixed order, empty when unset, with -T defaulting to 30.
    // Both passwords are masked, and "--proxypass" is shown under -E.
    r = run({"-a", "ap", "-s", "srv", "-P", "secret1", "--proxypass", "secret2", "-u", "bob"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Configuration: \n\t-a ap\n\t-s srv\n\t-p \n\t-u bob\n\t-P ********\n\t-f \n"
                     "\t-t \n\t-A \n\t-T 30\n\t-c \n\t-S \n\t-i \n\t-B \n\t-C \n\t-D \n"
                     "\t-E ********\n\t-o \n\t-n \n");
}

TEST_F(Svcprobe, IpVerdicts)
{
    ASSERT_EQ(nvram_set("Network.Interface.I1.Interface", "wlan0"), 0);
    struct Case {
        const char *output;
        const char *filter;
        const char *verdict;
    };
    const Case cases[] = {
        {"Sent 1 probes\nReceived 0 reply\n", "no", "Success : This address is not in use!\n"},
        {"Received 1 reply (1 request(s), 1 broadcast(s))\n", "no",
         "Error : This address is in use!\n"},
        {"arping: unknown target 10.0.0.9\n", "no", "Error : Unknown host!\n"},
        {"", "yes", "Error : IP Filter didn't allow you to test the IP address!\n"},
        {"", "no", "Error : Operation not permitted!\n"},
    };
    // The printed arping command comes before the verdict. With empty output, the filter setting
    // decides between the filter message and the permission error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        ASSERT_EQ(nvram_set("Network.Filter.Enabled", c.filter), 0);
        reply("arping", c.output);
        auto r = run({"-a", "IP", "-s", "10.0.0.9"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(verdicts(r), "arping -c 1 -w 2 -I wlan0 10.0.0.9\n" + std::string(c.verdict));
    }
    /* On the wire the interface is eth0. */
    cam_test::write_file(root.path("/sys/class/net/eth0/carrier"), "1\n");
    // A carrier file reading "1" for eth0 makes arping use eth0 instead of the configured wlan0.
    // The action name is also accepted in lower case here.
    run({"-a", "ip", "-s", "10.0.0.9"});
    EXPECT_EQ(argv_of("arping"), (Args{"-c", "1", "-w", "2", "-I", "eth0", "10.0.0.9"}));
}

TEST_F(Svcprobe, SmtpVerdictsAndCommand)
{
    struct Case {
        const char *output;
        const char *verdict;
    };
    const Case cases[] = {
        {"SMTPclient: Send:QUIT\n", "Success!\n"},
        {"SMTPclient: connect failed\n", "Error : Connect to SMTP server fail!\n"},
        {"mail.example: unknown host\n", "Error : Connect to SMTP server fail!\n"},
        {"SMTPclient: timeout\n", "Error : Connect to SMTP server timeout!\n"},
        {"SMTPclient: Response=550 no such user\n", "Error : Recipient address rejected\n"},
        /* The first verdict stands: no "Success!" after an error. */
        {"SMTPclient: Response=535 bad\nSMTPclient: Send:QUIT\n",
         "Error : SMTP Authentication Fail!\n"},
        {"nothing of note\n", "Error : Test Fail!\n"},
    };
    const Args base = {"-a", "smtp",        "-s", "mail.example",        "-p", "25",
                       "-f", "cam@example", "-t", "a@example b@example", "-o", "no"};
    // The first line of the verdicts is the printed command, so only the text after it is
    // compared.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        reply("smtpclient", c.output);
        auto r = run(base);
        std::string v = verdicts(r);
        EXPECT_EQ(v.substr(v.find('\n') + 1), c.verdict) << v;
    }

    // "-o" is given a second time with "YES", and the expected argv carries the bare "-o" flag.
    // The recipient list is passed whole after -r and again as separate trailing arguments split
    // at its blank.
    auto full = base;
    full.insert(full.end(), {"-o", "YES", "-u", "me", "-P", "pw1", "-A", "a.jpg b.jpg", "-n",
                             "cam_", "-T", "7", "-S", "Hi", "-c", "Body"});
    auto r = run(full);
    EXPECT_EQ(argv_of("smtpclient"), (Args{"-C",
                                           "Body",
                                           "-s",
                                           "Hi",
                                           "-f",
                                           "cam@example",
                                           "-r",
                                           "a@example b@example",
                                           "-S",
                                           "mail.example",
                                           "-P",
                                           "25",
                                           "-t",
                                           "7",
                                           "-o",
                                           "-a",
                                           "me",
                                           "-p",
                                           "pw1",
                                           "-A",
                                           root.path("/tmp"),
                                           "-N",
                                           "cam_",
                                           "-n",
                                           "a.jpg b.jpg",
                                           "a@example",
                                           "b@example"}));
    // The password reaches smtpclient's arguments but must not appear in what svcprobe prints.
    EXPECT_EQ(r.out.find("pw1"), std::string::npos) << r.out;

    // Drops each required option in turn by walking base in option/value pairs. Each such run must
    // be refused without starting smtpclient.
    for (const char *missing : {"-s", "-p", "-f", "-t", "-o"}) {
        SCOPED_TRACE(missing);
        forget_runs();
        Args a;
        for (size_t i = 0; i < base.size(); i += 2)
            if (base[i] != missing)
                a.insert(a.end(), {base[i], base[i + 1]});
        EXPECT_EQ(verdicts(run(a)), "Error : Parameter error\n");
        EXPECT_FALSE(ran("smtpclient"));
    }
}

TEST_F(Svcprobe, TcpHttpAndPortVerdicts)
{
    cam_test::LoopbackPeer tcp;
    std::string port = std::to_string(tcp.port());
    EXPECT_EQ(verdicts(run({"-a", "tcp", "-s", "127.0.0.1", "-p", port, "-c", "ping"})),
              "Success!\n");
    // The peer receives on its own thread, so the test waits for the message rather than checking
    // at once.
    EXPECT_TRUE(cam_test::wait_until([&] { return tcp.received() == "ping"; }));
    // A port with nothing listening, so the connect fails. Without -p nothing is printed after the
    // block.
    std::string closed = std::to_string(cam_test::free_port());
    EXPECT_EQ(verdicts(run({"-a", "tcp", "-s", "127.0.0.1", "-p", closed})),
              "Error : send_tcp_msg fail\n");
    EXPECT_EQ(verdicts(run({"-a", "tcp", "-s", "127.0.0.1"})), "");

    struct Case {
        const char *answer;
        const char *verdict;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", "Success!\n"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "Error : HTTP/1.0 401 Unauthorized\n"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "Error : HTTP/1.1 407 Proxy Authentication Required\n"},
        {"HTTP/1.1 503 Busy\r\n\r\n", "Error : send_http_message fail\n"},
    };
    // Only a 200 counts as success. A 401 is reported as "HTTP/1.0 401 Unauthorized" whatever
    // version the server sent, a 407 echoes the status line, and anything else gets the generic
    // failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        cam_test::LoopbackPeer http(c.answer);
        EXPECT_EQ(verdicts(run(
                      {"-a", "http", "-s", "127.0.0.1:" + std::to_string(http.port()) + "/cgi"})),
                  c.verdict);
    }
    EXPECT_EQ(verdicts(run({"-a", "http"})), "");

    // The tcp_port verdict is inverted: a port nothing listens on succeeds, and the peer's port is
    // reported as in use.
    EXPECT_EQ(verdicts(run({"-a", "tcp_port", "-p", closed})), "Success!\n");
    EXPECT_EQ(verdicts(run({"-a", "tcp_port", "-p", port})),
              "Error : the port (" + port + ") is be used.\n");
}

TEST_F(Svcprobe, SambaTargetsCredentialsAndVerdicts)
{
    struct Case {
        Args args;
        Args argv;
    };
    const Case cases[] = {
        {{"-s", "nas", "-t", "share\\dir\\sub"}, {"//nas/share", "-D", "dir/sub", "-N"}},
        {{"-s", "nas", "-t", "share"}, {"//nas/share", "-N"}},
        {{"-s", "nas\\public", "-t", "a\\b"}, {"//nas/public", "-D", "a/b", "-N"}},
        {{"-s", "nas", "-u", "bob", "-P", "pw\\2"}, {"//nas", "-U", "bob"}},
    };
    // Backslashes become slashes. The first component of -t is the share and the rest goes to -D,
    // while a share inside -s makes all of -t the directory. Without -u, -N is passed, and with
    // it, -U and the name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[3]);
        Args a = {"-a", "samba"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        run(a);
        EXPECT_EQ(argv_of("smbclient"), c.argv);
    }
    /* The password travels in the environment, exactly as typed. */
    EXPECT_NE(cam_test::read_file(stub("smbclient.env")).find("PASSWD=pw\\2\n"), std::string::npos);
    // These files come from the last case run. With no -A, a test file named samba_test is created
    // under root's tmp directory and put under its base name.
    EXPECT_EQ(cam_test::read_file(stub("smbclient.stdin")),
              "put \"" + root.path("/tmp/samba_test") + "\" \"samba_test\"\nquit\n");
    EXPECT_EQ(access(root.path("/tmp/samba_test").c_str(), F_OK), 0);

    // Attachments are split at blanks and each is stored as the -n prefix plus its base name.
    run({"-a", "samba", "-s", "nas", "-A", "/tmp/a.jpg /tmp/b.jpg", "-n", "cam_"});
    EXPECT_EQ(cam_test::read_file(stub("smbclient.stdin")),
              "put \"/tmp/a.jpg\" \"cam_a.jpg\"\nput \"/tmp/b.jpg\" \"cam_b.jpg\"\nquit\n");

    struct Verdict {
        const char *output;
        const char *verdict;
    };
    const Verdict verdicts_table[] = {
        {"Domain=[X]\nputting file x as \\x (1 kb/s)\n",
         "Domain=[X]\nputting file x as \\x (1 kb/s)\nSuccess!\n"},
        {"  session setup failed: NT_STATUS_LOGON_FAILURE \nputting file x\n",
         "  session setup failed: NT_STATUS_LOGON_FAILURE \n"
         "Error : session setup failed: NT_STATUS_LOGON_FAILURE\n"},
        {"tree connect failed: NT_STATUS_BAD_NETWORK_NAME\n",
         "tree connect failed: NT_STATUS_BAD_NETWORK_NAME\n"
         "Error : tree connect failed: NT_STATUS_BAD_NETWORK_NAME\n"},
        {"", "Error : Unknown error!\n"},
    };
    // smbclient's output is echoed before the verdict. The first error line decides, even when
    // "putting file" follows it, with surrounding blanks trimmed. Empty output gives the unknown
    // error.
    for (const Verdict &v : verdicts_table) {
        SCOPED_TRACE(v.output);
        reply("smbclient", v.output);
        EXPECT_EQ(verdicts(run({"-a", "samba", "-s", "nas"})), v.verdict);
    }
    EXPECT_EQ(verdicts(run({"-a", "samba"})), "Error : Parameter error\n");
}

TEST_F(Svcprobe, FtpScriptOnStandardInputAndVerdicts)
{
    auto r = run({"-a", "ftp", "-s", "ftp.example", "-p", "2121", "-u", "bob", "-P", "pw\"1", "-i",
                  "yes", "-t", "up\\load", "-A", "/tmp/a.jpg /x.z", "-n", "cam_"});
    // -p appears only because -i is yes. The port comes last.
    EXPECT_EQ(argv_of("ftp"), (Args{"-v", "-p", "-n", "-g", "ftp.example", "2121"}));
    // Each value is double-quoted in the script. An embedded double quote closes the quoted part,
    // adds \" and reopens it, so pw"1 becomes "pass pw"\""1".
    EXPECT_EQ(cam_test::read_file(stub("ftp.stdin")),
              "quote \"user bob\"\nquote \"pass pw\"\\\"\"1\"\nbinary\ncd \"up\\load\"\n"
              "put \"/tmp/a.jpg\" \"cam_a.jpg\"\nquit\n"); /* "/x.z" is too short */
    EXPECT_EQ(verdicts(r), "put \"/tmp/a.jpg\" \"cam_a.jpg\"\nError : Unknown error!\n");

    run({"-a", "ftp", "-s", "ftp.example"});
    // The defaults are port 21 and cd "./". Without -A, a test file holding "ftp_test\n" is
    // created and put with an unquoted remote name.
    EXPECT_EQ(argv_of("ftp"), (Args{"-v", "-n", "-g", "ftp.example", "21"}));
    EXPECT_EQ(cam_test::read_file(stub("ftp.stdin")),
              "quote \"user \"\nquote \"pass \"\nbinary\ncd \"./\"\nput \"" +
                  root.path("/tmp/ftp_test") + "\" ftp_test\nquit\n");
    EXPECT_EQ(cam_test::read_file(root.path("/tmp/ftp_test")), "ftp_test\n");

    struct Case {
        const char *output;
        const char *verdict;
    };
    const Case cases[] = {
        {"220 hello\n331 pass\n230 in\n226 Transfer complete.\n221 Goodbye.\n", "Success!\n"},
        {"220 hello\n530 Login incorrect.\n221 Goodbye.\n", "Error : 530 Login incorrect.\n"},
        {"220 hello\n452 Disk full \n226 Transfer complete.\n", "Error : 452 Disk full\n"},
        {"220 hello\n221 Goodbye.\n", "Error : Unknown error!\n"},
        {"sent 1500 bytes\n", "Error : Unknown error!\n"},
    };
    // Success needs a 226 with no error code. A 4xx/5xx reply after the greeting becomes the error
    // text with its trailing blank trimmed. A greeting and goodbye alone, or no reply codes at
    // all, give the unknown error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        reply("ftp", c.output);
        EXPECT_EQ(verdicts(run({"-a", "ftp", "-s", "ftp.example"})), c.verdict);
    }
    EXPECT_EQ(verdicts(run({"-a", "ftp"})), "Error : Parameter error\n");

    /* A logged verdict goes to the log and to standard error, with no
     * process number. */
    reply("ftp", "220 hello\n530 Login incorrect.\n");
    // The logged error must appear on standard error prefixed "svcprobe: " and in the syslog file
    // at err level.
    r = run({"-a", "ftp", "-s", "ftp.example"});
    EXPECT_NE(r.err.find("svcprobe: Error : 530 Login incorrect.\n"), std::string::npos) << r.err;
    EXPECT_NE(cam_test::read_file(root.path("/syslog")).find("err: Error : 530 Login incorrect."),
              std::string::npos);
}

/* The real client against a loopback server: what the server receives is
 * exactly what was asked for, whatever the names hold. */
TEST_F(Svcprobe, FtpNamesReachARealServerExactlyThroughTheRealClient)
{
    /* The installed client, not the stub, first on the path. */
    std::string client;
    // Looks for an installed ftp and links it into root's bin directory, which the PATH given to
    // each run puts ahead of the stub.
    for (const char *d : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (access((std::string(d) + "/ftp").c_str(), X_OK) == 0) {
            client = std::string(d) + "/ftp";
            break;
        }
    ASSERT_FALSE(client.empty()) << "no ftp client installed (scripts/bootstrap installs one)";
    std::filesystem::create_directories(root.path("/bin"));
    std::filesystem::create_symlink(client, root.path("/bin/ftp"));
    const std::vector<std::string> env = {"PATH=" + root.path("/bin") + ":" + getenv("PATH")};

    svcprobe_test::FtpPeer server;
    const std::string port = std::to_string(server.port());
    // Eight values mixing blanks, backslashes, quotes, shell and pattern characters and raw bytes.
    // Each is used at once as user, password, directory suffix and name prefix.
    const char *const values[] = {
        "bob",    "a b  c ",          "pa\\ss\\\\x\\",          "say \"hi\" \"\"",
        "\\\"\\", "it's $(x) `y` ;z", "caf\xc3\xa9 \xff\x01\t", "[x]*?",
    };
    int n = 0;
    for (const std::string v : values) {
        SCOPED_TRACE(v);
        server.forget();
        /* An attachment name holds no blank or tab (they separate
         * attachments). */
        std::string local = "f";
        // The local file name is "f" plus the value without blanks, tabs and slashes, so "a b  c "
        // gives "fabc".
        for (char ch : v)
            if (ch != ' ' && ch != '\t' && ch != '/')
                local += ch;
        // If the client expanded "f[x]*?" as a pattern it would pick fxy, and the stored data
        // check would fail.
        cam_test::write_file(root.path("/tmp/" + local), "data of " + local);
        /* Taken as a pattern, "f[x]*?" would name this file instead. */
        cam_test::write_file(root.path("/tmp/fxy"), "the wrong file");
        // Alternates between active (PORT/EPRT) and passive (PASV/EPSV) transfers from one value
        // to the next.
        const char *passive = n++ % 2 ? "yes" : "no";
        auto r = run({"-a", "ftp", "-s", "127.0.0.1", "-p", port, "-u", v, "-P", v, "-t",
                      "dir " + v, "-n", v, "-i", passive, "-A", root.path("/tmp/" + local)},
                     env);
        std::string out = verdicts(r);
        // Searching back from size()-2 skips the final newline, so the last line of the verdicts
        // is compared.
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "Success!\n") << out;
        auto cmds = server.commands();
        auto got = [&](const std::string &line) {
            return std::find(cmds.begin(), cmds.end(), line) != cmds.end();
        };
        // user and pass arrive in lower case because they go through quote, and CWD carries "dir "
        // plus the value unchanged. The stored name is the -n prefix followed by the local base
        // name.
        EXPECT_TRUE(got("user " + v));
        EXPECT_TRUE(got("pass " + v));
        EXPECT_TRUE(got("CWD dir " + v));
        auto stored = server.stored();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].name, v + local);
        EXPECT_EQ(stored[0].data, "data of " + local);
    }

    /* The client runs a local name beginning with '|' through the shell and
     * reads "-" as its standard input: relative names that begin so are
     * still only files, sent under their own names. */
    const std::string marker = root.path("/tmp/MARK");
    // The local names are relative, so the working directory is switched to root's tmp directory
    // and restored after the loop.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(root.path("/tmp"));
    const std::vector<std::string> locals = {"|cat${IFS}/etc/hostname", "|touch${IFS}" + marker,
                                             "-dash.jpg", "|bar.jpg"};
    for (const std::string &local : locals) {
        SCOPED_TRACE(local);
        server.forget();
        // Names containing '/' cannot be created as files there, so those runs send a name with no
        // file behind it and must store nothing.
        bool exists = local.find('/') == std::string::npos;
        if (exists)
            cam_test::write_file(root.path("/tmp/" + local), "data of " + local);
        std::string out =
            verdicts(run({"-a", "ftp", "-s", "127.0.0.1", "-p", port, "-A", local}, env));
        // The marker must not exist after any run, showing that no name was passed to a shell.
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
        auto stored = server.stored();
        if (!exists) {
            EXPECT_TRUE(stored.empty());
            continue;
        }
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "Success!\n") << out;
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].name, local);
        EXPECT_EQ(stored[0].data, "data of " + local);
    }
    std::filesystem::current_path(here);

    /* A value with a line end cannot be carried: refused, nothing sent. */
    int before = server.connections();
    // Every field is tried with an LF and then a CR. The raw output is checked rather than
    // verdicts(), because the echoed value breaks the block. The last 25 characters are exactly
    // "\nError : Parameter error\n".
    for (const char *field : {"-u", "-P", "-t", "-n", "-A"})
        for (const char *v : {"/tmp/a\nb", "/tmp/a\rb"}) {
            SCOPED_TRACE(std::string(field) + " " + v);
            /* (The configuration block shows the value with its line end.) */
            std::string out = run({"-a", "ftp", "-s", "127.0.0.1", "-p", port, field, v}, env).out;
            EXPECT_EQ(out.substr(out.size() - 25), "\nError : Parameter error\n") << out;
        }
    /* An attachment without a name to store it under. */
    EXPECT_EQ(verdicts(run({"-a", "ftp", "-s", "127.0.0.1", "-p", port, "-A", "/tmp/dir/"}, env)),
              "Error : Parameter error\n");
    // An -A ending in '/' has no base name and must be refused as well. An unchanged count shows
    // that no refused run opened a control connection.
    EXPECT_EQ(server.connections(), before);
}

TEST_F(Svcprobe, NtpIgdAndMissingTools)
{
    // A reply line of numbers counts as an answer, and any other output gives "Connection Fail!".
    reply("ntpclient", "41000 12345.678  1234.0  56.7  123456.789 0.0\n");
    EXPECT_EQ(verdicts(run({"-a", "ntp", "-s", "pool.example"})), "Success!\n");
    EXPECT_EQ(argv_of("ntpclient"), (Args{"-c", "1", "-h", "pool.example"}));
    reply("ntpclient", "ntpclient: no answer\n");
    EXPECT_EQ(verdicts(run({"-a", "ntp", "-s", "pool.example"})), "Error : Connection Fail!\n");
    EXPECT_EQ(verdicts(run({"-a", "ntp"})), "Error : Parameter error\n");

    // upnpc -l output is printed unchanged as the verdict.
    reply("upnpc", "i protocol exPort->inAddr:inPort\n0 TCP 8080->192.168.0.9:80\n");
    EXPECT_EQ(verdicts(run({"-a", "igd_query_port"})),
              "i protocol exPort->inAddr:inPort\n0 TCP 8080->192.168.0.9:80\n");
    EXPECT_EQ(argv_of("upnpc"), (Args{"-l"}));

    // When the tool cannot be found on PATH, the failure is reported in the verdict and on
    // standard error.
    auto r = run({"-a", "ntp", "-s", "pool.example"}, {"PATH=/nonexistent"});
    EXPECT_EQ(verdicts(r), "Error : Test function fail!\n");
    EXPECT_NE(r.err.find("Can't execute ntpclient !"), std::string::npos) << r.err;
    // For these action names nothing is printed after the block.
    for (const char *a : {"ddns", "ap", "frobnicate"})
        EXPECT_EQ(verdicts(run({"-a", a})), "");
}

/* Each action a case of its own: five hostile values in every field are
 * many runs, and one case for all of them outlasted the time-out on a
 * loaded machine. */
class SvcprobeHostile : public Svcprobe, public testing::WithParamInterface<const char *>
{
};

TEST_P(SvcprobeHostile, ValuesNeverRunAnythingAndReachToolsLiterally)
{
    // Each action runs as a separate test case, and the same five values go into every field.
    const char *action = GetParam();
    std::string marker = root.path("/tmp/MARK");
    const std::string hostile[] = {
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a\"b'c;touch " + marker,
        "x\n!touch " + marker + "\nput /etc/passwd",
        "%s%n%x%%",
    };
    // http and tcp need no external tool, so their server must be this reachable peer, while the
    // value goes to every other field.
    cam_test::LoopbackPeer http("HTTP/1.0 200 OK\r\n\r\n");
    std::string where = "127.0.0.1:" + std::to_string(http.port());
    for (const std::string &v : hostile) {
        SCOPED_TRACE(v);
        forget_runs();
        bool library = !strcmp(action, "http") || !strcmp(action, "tcp");
        /* Every value at once, the server too where a tool takes it. */
        Args a = {"-a", action, "-s", library ? where : v, "-p", "25", "-o", "no"};
        // The -p, -o and server settings come first, so the mail action has what it needs to start
        // smtpclient.
        for (const char *field : {"-u", "-P", "-f", "-t", "-A", "-S", "-c", "-n"})
            a.insert(a.end(), {field, v});
        auto r = run(a);
        EXPECT_EQ(r.status, 0);
        // The marker appears only if some value was run as a shell command.
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
        /* A value that reached a tool's arguments reached it whole, or
         * (the mail recipients) split at its blanks. */
        std::vector<std::string> pieces;
        // Splits the value at blanks: "a\"b'c;touch " plus the marker path gives the two pieces
        // "a\"b'c;touch" and the marker path.
        for (size_t p = 0, e; p != std::string::npos; p = e == std::string::npos ? e : e + 1) {
            e = v.find(' ', p);
            pieces.push_back(v.substr(p, e == std::string::npos ? e : e - p));
        }
        for (const char *tool : {"arping", "smtpclient", "ftp", "smbclient", "ntpclient"}) {
            if (!ran(tool))
                continue;
            for (const std::string &arg : argv_of(tool)) {
                bool piece = std::find(pieces.begin(), pieces.end(), arg) != pieces.end();
                // Any argument containing "touch" must contain the whole value or equal one of its
                // pieces, so nothing was split at quotes or semicolons.
                if (arg.find("touch") != std::string::npos) {
                    EXPECT_TRUE(arg.find(v) != std::string::npos || piece)
                        << tool << " got " << arg;
                }
            }
        }
    }
    /* A value beginning with '-' is never taken for an option. */
    if (strcmp(action, "http") != 0 && strcmp(action, "tcp") != 0) {
        // A server value beginning with '-' must be refused before any tool starts, for every
        // action that runs one.
        forget_runs();
        auto r = run({"-a", action, "-s", "-oProxyCommand=x", "-p", "25", "-f", "me@example", "-t",
                      "you@example", "-o", "no"});
        EXPECT_EQ(verdicts(r), "Error : Parameter error\n");
        for (const char *tool : {"arping", "smtpclient", "ftp", "smbclient", "ntpclient"})
            EXPECT_FALSE(ran(tool)) << tool;
    }
}

// Each value is used as the test name suffix, for example
// Actions/SvcprobeHostile.ValuesNeverRunAnythingAndReachToolsLiterally/smtp.
INSTANTIATE_TEST_SUITE_P(Actions, SvcprobeHostile,
                         testing::Values("ip", "smtp", "ftp", "samba", "ntp", "http", "tcp"),
                         [](const testing::TestParamInfo<const char *> &i) { return i.param; });

TEST_F(Svcprobe, PasswordsStayOutOfOutputFilesAndForeignArgv)
{
    // The same password goes in both -P and the proxy password -E.
    const std::string pw = "Zq9-secret";
    run({"-a", "smtp", "-s", "m", "-p", "25", "-f", "a@b", "-t", "c@d", "-o", "no", "-u", "u", "-P",
         pw});
    auto check = [&](const SpawnResult &r, const char *tool) {
        EXPECT_EQ(r.out.find(pw), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
        for (auto &e : std::filesystem::recursive_directory_iterator(root.path("/tmp"))) {
            if (e.is_regular_file()) {
                EXPECT_EQ(cam_test::read_file(e.path()).find(pw), std::string::npos) << e.path();
            }
        }
        // smtpclient takes the password in its arguments, as SmtpVerdictsAndCommand shows, so only
        // other tools' argv is checked.
        if (strcmp(tool, "smtpclient")) {
            for (const std::string &arg : argv_of(tool)) {
                EXPECT_EQ(arg.find(pw), std::string::npos) << tool;
            }
        }
    };
    // Each run leaves svcprobe's output, every regular file under root's tmp directory and the
    // tool's argv to check. The http case skips the argv check by naming smtpclient.
    for (const char *action : {"smtp", "ftp", "samba", "http"}) {
        SCOPED_TRACE(action);
        auto r = run({"-a",  action, "-s", "127.0.0.1:9", "-p", "25", "-f", "a@b", "-t",
                      "c@d", "-o",   "no", "-u",          "u",  "-P", pw,   "-D",  "pu",
                      "-E",  pw,     "-B", "127.0.0.1"});
        check(r, !strcmp(action, "smtp")    ? "smtpclient"
                 : !strcmp(action, "ftp")   ? "ftp"
                 : !strcmp(action, "samba") ? "smbclient"
                                            : "smtpclient");
    }
}

TEST_F(Svcprobe, AHangingToolIsKilledByItsGroupAtTheTimeOut)
{
    /* A process of the same name that this run did not start survives. */
    std::string other_dir = root.path("/other");
    // Links a sleep under the name smtpclient in another directory and starts it, so that killing
    // by name would hit it.
    std::filesystem::create_directories(other_dir);
    std::filesystem::create_symlink("/bin/sleep", other_dir + "/smtpclient");
    cam_test::Child other;
    ASSERT_EQ(other.start({other_dir + "/smtpclient", "60"}, ""), 0);

    cam_test::write_file(stub("smtpclient.hang"), "");
    // The .hang file makes the stub block. With -T 3 the run must take at least 3 s, then exit
    // with status 1 and the timeout verdict.
    auto start = std::chrono::steady_clock::now();
    auto r =
        run({"-a", "smtp", "-s", "m", "-p", "25", "-f", "a@b", "-t", "c@d", "-o", "no", "-T", "3"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    std::string v = verdicts(r);
    EXPECT_EQ(v.substr(v.find('\n') + 1), "Error : Connection timeout!\n");
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 15.0); /* generous: the machine is shared */

    // The stub writes its process number into the .pid file, which is read here.
    pid_t tool = std::stoi(cam_test::read_file(stub("smtpclient.pid")));
    auto gone = [](pid_t pid) {
        std::string stat = cam_test::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows ") " after the name in /proc stat. An empty read means the
        // process has already been reaped, and "Z" means it exited but has not been reaped.
        size_t p = stat.rfind(')');
        return stat.empty() || (p != std::string::npos && stat.compare(p + 2, 1, "Z") == 0);
    };
    EXPECT_TRUE(cam_test::wait_until([&] { return gone(tool); }, 5000)) << "the tool lives on";
    // Only the process this run started may die, while the unrelated smtpclient must still be
    // running.
    EXPECT_FALSE(gone(other.pid())) << "an unrelated smtpclient was killed";
    other.stop(0);
}
