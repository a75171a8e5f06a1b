// svcprobe: tests one network setting before the camera's pages save it (is
// an address free, does a mail, FTP, Samba, HTTP, TCP or NTP server answer,
// which UPnP mappings exist, is a local port free) and prints one verdict.
//
// The outside tools are started with an argument vector, never through a
// shell, each as the head of its own process group with its standard output
// and error in one pipe: a request value is always one literal argument, a
// password reaches smbclient in its environment and ftp on its standard
// input, and the alarm ends exactly the tool this run started.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <nvram/nvram.h>

extern char **environ;

namespace
{

struct Request {
    std::string action, server, port, user, pass, from, to, attachment, timeout, content, subject,
        passive, proxy, proxyport, proxyuser, proxypass, ssl, prefix;
    int timeout_s = 30;
};

/* The options as data: one table drives parsing, the usage text and the
 * printed configuration. */
struct OptionDesc {
    char flag;
    const char *name; /* long name, or nullptr */
    std::string Request::*field;
    bool secret; /* masked wherever it is printed */
    const char *help;
};
const OptionDesc option_table[] = {
    {'a', "action", &Request::action, false,
     "test to run: ip, smtp, ftp, tcp, samba, http, ntp, igd_query_port, tcp_port"},
    {'s', "server", &Request::server, false, "server or address"},
    {'p', "port", &Request::port, false, "port"},
    {'u', "user", &Request::user, false, "user name"},
    {'P', "pass", &Request::pass, true, "password"},
    {'f', "from", &Request::from, false, "mail sender"},
    {'t', "to", &Request::to, false, "mail recipients, or target directory or share"},
    {'A', "attachment", &Request::attachment, false, "files to send, separated by blanks"},
    {'T', "timeout", &Request::timeout, false, "seconds, default 30"},
    {'c', "content", &Request::content, false, "mail body or data to send"},
    {'S', "subject", &Request::subject, false, "mail subject"},
    {'i', "passive", &Request::passive, false, "\"yes\" for passive FTP"},
    {'B', "proxy", &Request::proxy, false, "HTTP proxy"},
    {'C', "proxyport", &Request::proxyport, false, "proxy port"},
    {'D', "proxyuser", &Request::proxyuser, false, "proxy user"},
    {'E', "proxypass", &Request::proxypass, true, "proxy password"},
    {'o', "ssl", &Request::ssl, false, "\"yes\" for mail over SSL"},
    {'n', "prefixname", &Request::prefix, false, "prefix put before uploaded file names"},
};

const char masked[] = "********";

void usage(const char *prog)
{
    printf("Usage: %s [options]\n", prog);
    for (const OptionDesc &o : option_table)
        printf("  -%c, --%-11s %s\n", o.flag, o.name, o.help);
    printf("  -h               this text\n");
}

/* ---- verdicts ------------------------------------------------------------ */

void say(const char *text)
{
    printf("%s\n", text);
}

/* A verdict that also goes to the system log. */
void say_logged(const std::string &text)
{
    printf("%s\n", text.c_str());
    cam_syslog(LOG_ERR, "%s", text.c_str());
}

void parameter_error()
{
    say("Error : Parameter error");
}

/* ---- the alarm -----------------------------------------------------------
 * Set before each test; when it fires, the handler kills the tool's process
 * group by its id, writes the action's message and ends the run. Only
 * async-signal-safe calls: kill, write, _exit. */
volatile sig_atomic_t tool_group = 0;
const char *alarm_text = nullptr; /* set before the alarm is armed */

void on_alarm(int)
{
    pid_t g = tool_group;
    if (g > 0)
        kill(-g, SIGKILL);
    if (alarm_text)
        (void)!write(STDOUT_FILENO, alarm_text, strlen(alarm_text));
    _exit(1);
}

void arm_alarm(int seconds, const char *text)
{
    alarm_text = text;
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm((unsigned)seconds);
}

/* ---- running a tool ------------------------------------------------------ */

class Tool
{
  public:
    /* Starts argv with stdin_text on its standard input and env added to
     * ours. False when it cannot be started. */
    bool start(const std::vector<std::string> &argv, const std::string &stdin_text = "",
               const std::vector<std::string> &env = {})
    {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            return false;
        cam::UniqueFd out_r(out[0]), out_w(out[1]);
        if (pipe2(in, O_CLOEXEC) < 0)
            return false;
        cam::UniqueFd in_r(in[0]), in_w(in[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text(env);
        std::vector<char *> envp;
        for (char **e = environ; *e; e++)
            envp.push_back(*e);
        for (std::string &e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out_w.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out_w.get(), STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, alarm_only, old;
        sigemptyset(&none);
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &alarm_only);
        /* The alarm must not fall between the start and noting the group. */
        sigprocmask(SIG_BLOCK, &alarm_only, &old);
        int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
        if (rc == 0)
            tool_group = pid_;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        in_r.reset();
        out_w.reset();
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        /* A tool that ends without reading its input must not end us. */
        signal(SIGPIPE, SIG_IGN);
        for (size_t done = 0; done < stdin_text.size();) {
            ssize_t w = write(in_w.get(), stdin_text.data() + done, stdin_text.size() - done);
            if (w <= 0)
                break;
            done += (size_t)w;
        }
        in_w.reset();
        out_ = fdopen(out_r.get(), "r");
        if (!out_)
            return false;
        out_r.release(); /* the stream closes it */
        return true;
    }
    /* The next line of its output without the line end; false at the end. */
    bool line(std::string &text)
    {
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t n = out_ ? getline(&buf, &cap, out_) : -1;
        if (n >= 0) {
            while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
                n--;
            text.assign(buf, (size_t)n);
        }
        free(buf);
        return n >= 0;
    }
    ~Tool()
    {
        if (out_) {
            std::string ignored;
            while (line(ignored)) {
            }
            fclose(out_);
        }
        if (pid_ > 0)
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        tool_group = 0;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

/* The tool's command as it is printed: passwords masked. */
std::string shown(const std::vector<std::string> &argv, const std::string &secret = "")
{
    std::string s;
    for (const std::string &a : argv) {
        if (!s.empty())
            s += ' ';
        s += (!secret.empty() && a == secret) ? masked : a;
    }
    return s;
}

void cannot_start(int line, const std::vector<std::string> &argv, bool debug)
{
    say("Error : Test function fail!");
    if (debug)
        fprintf(stderr, "Debug: svcprobe:%d Can't execute %s !\n\n", line, argv[0].c_str());
}

/* ---- request values ------------------------------------------------------ */

/* A value that lands in a tool's argument list never starts with '-': the
 * tool would take it for an option. */
bool not_an_option(const std::string &v)
{
    return v.empty() || v[0] != '-';
}
bool none_an_option(std::initializer_list<const std::string *> values)
{
    for (const std::string *v : values)
        if (!not_an_option(*v))
            return false;
    return true;
}

/* A value that lands in a tool's standard input holds no line end (it would
 * start a command of its own) and no double quote (it would end the quoted
 * name it stands in). */
bool one_line(const std::string &v)
{
    return v.find_first_of("\r\n\"") == std::string::npos;
}

std::vector<std::string> split_blanks(const std::string &s)
{
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = s.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t e = s.find_first_of(" \t", p);
        out.push_back(s.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return out;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool matches(const std::string &text, const char *pattern)
{
    return regmatch(text.c_str(), pattern, nullptr, 0) == 1;
}

std::string trimmed(std::string s)
{
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    return trim(buf.data());
}

/* ---- actions ------------------------------------------------------------- */

void test_ip(const Request &r)
{
    std::string iface =
        check_lan() == 1 ? "eth0" : nvram_safe_get("Network.Interface.I1.Interface");
    if (r.server.empty() || !not_an_option(r.server) || !not_an_option(iface))
        return parameter_error();
    std::vector<std::string> argv = {"arping", "-c", "1", "-w", "2", "-I", iface, r.server};
    say(shown(argv).c_str());
    Tool tool;
    if (!tool.start(argv))
        return cannot_start(__LINE__, argv, false);
    bool matched = false;
    std::string line;
    while (tool.line(line)) {
        if (matches(line, "(unknown target)")) {
            say("Error : Unknown host!");
            matched = true;
        } else if (matches(line, "(Received 1 reply)")) {
            say("Error : This address is in use!");
            matched = true;
        } else if (matches(line, "(Received 0 reply)")) {
            say("Success : This address is not in use!");
            matched = true;
        }
    }
    if (!matched)
        say(!strcasecmp(nvram_safe_get("Network.Filter.Enabled"), "yes")
                ? "Error : IP Filter didn't allow you to test the IP address!"
                : "Error : Operation not permitted!");
}

void test_smtp(const Request &r)
{
    std::vector<std::string> recipients = split_blanks(r.to);
    if (r.server.empty() || r.port.empty() || r.from.empty() || recipients.empty() || r.ssl.empty())
        return parameter_error();
    std::string subject = r.subject.empty() ? "SMTP test" : r.subject;
    std::string content = r.content.empty() ? "SMTP test" : r.content;
    if (!none_an_option({&r.server, &r.port, &r.from, &r.to, &r.user, &r.attachment, &r.prefix,
                         &subject, &content}))
        return parameter_error();
    for (const std::string &to : recipients)
        if (!not_an_option(to))
            return parameter_error();

    std::vector<std::string> argv = {
        "smtpclient", "-C",   content, "-s", subject,
        "-f",         r.from, "-r",    r.to, "-S",
        r.server,     "-P",   r.port,  "-t", std::to_string(r.timeout_s)};
    if (!strcasecmp(r.ssl.c_str(), "yes"))
        argv.push_back("-o");
    if (!r.user.empty())
        argv.insert(argv.end(), {"-a", r.user, "-p", r.pass});
    if (!r.attachment.empty()) {
        argv.insert(argv.end(), {"-A", cam_path("/tmp")});
        if (!r.prefix.empty())
            argv.insert(argv.end(), {"-N", r.prefix});
        argv.insert(argv.end(), {"-n", r.attachment});
    }
    argv.insert(argv.end(), recipients.begin(), recipients.end());
    say(shown(argv, r.pass).c_str());

    Tool tool;
    if (!tool.start(argv))
        return cannot_start(__LINE__, argv, false);
    /* The first verdict stands: "Success!" never follows an error. */
    std::string line;
    while (tool.line(line)) {
        if (line.find("SMTPclient: connect") != std::string::npos ||
            line.find("unknown host") != std::string::npos)
            return say_logged("Error : Connect to SMTP server fail!");
        if (line.find("SMTPclient: timeout") != std::string::npos)
            return say_logged("Error : Connect to SMTP server timeout!");
        if (line.find("SMTPclient: Response=550") != std::string::npos)
            return say_logged("Error : Recipient address rejected");
        if (line.find("SMTPclient: Response=535") != std::string::npos)
            return say_logged("Error : SMTP Authentication Fail!");
        if (line.find("SMTPclient: Send:QUIT") != std::string::npos)
            return say("Success!");
    }
    say_logged("Error : Test Fail!");
}

/* The port as given, 0 when it is not a whole number (the checks that
 * follow refuse it and name it). */
int port_number(const Request &r)
{
    return (int)cam_parse_int(r.port, INT_MIN, INT_MAX).value_or(0);
}

void test_tcp(const Request &r)
{
    if (r.server.empty() || r.port.empty())
        return;
    if (send_tcp_msg(r.server.c_str(), port_number(r), r.content.c_str(), (int)r.content.size()) <
        0)
        say("Error : send_tcp_msg fail");
    else
        say("Success!");
}

void test_http(const Request &r)
{
    if (r.server.empty())
        return;
    int rc = send_http_message(r.server.c_str(), r.user.c_str(), r.pass.c_str(), r.content.c_str(),
                               r.subject.c_str(), r.proxy.c_str(), r.proxyport.c_str(),
                               r.proxyuser.c_str(), r.proxypass.c_str());
    if (rc == -2)
        say_logged("Error : HTTP/1.1 407 Proxy Authentication Required");
    else if (rc == -3)
        say_logged("Error : HTTP/1.0 401 Unauthorized");
    else if (rc < 0)
        say_logged("Error : send_http_message fail");
    else
        say("Success!");
}

void test_tcp_port(const Request &r)
{
    int port = port_number(r);
    if (IsValidatePort(port, 1) == 1001)
        say("Success!");
    else
        printf("Error : the port (%d) is be used.\n", port);
}

/* An empty test file under the root for a run without attachments. */
bool make_test_file(const char *path, const char *text)
{
    return file_write_text(path, text) == 0;
}

void test_samba(const Request &r)
{
    if (r.server.empty())
        return parameter_error();
    /* Server: both separators as '/'; with one in it the whole target is
     * the directory, else the target is "share[/directory]". */
    std::string server = r.server;
    bool had_separator = false;
    for (char &c : server)
        if (c == '/' || c == '\\') {
            c = '/';
            had_separator = true;
        }
    std::string target = r.to;
    for (char &c : target)
        if (c == '\\')
            c = '/';
    std::string share, dir;
    if (had_separator) {
        dir = target;
    } else {
        size_t sep = target.find('/');
        share = target.substr(0, sep);
        if (sep != std::string::npos)
            dir = target.substr(sep + 1);
    }
    std::vector<std::string> files = split_blanks(r.attachment);
    if (!none_an_option({&server, &share, &dir, &r.user}))
        return parameter_error();
    for (const std::string &f : files)
        if (!one_line(f))
            return parameter_error();
    if (!one_line(r.prefix))
        return parameter_error();

    std::vector<std::string> argv = {"smbclient",
                                     "//" + server + (share.empty() ? "" : "/" + share)};
    if (!dir.empty())
        argv.insert(argv.end(), {"-D", dir});
    std::vector<std::string> env;
    if (!r.user.empty()) {
        argv.insert(argv.end(), {"-U", r.user});
        env.push_back("PASSWD=" + r.pass); /* never in an argument list */
    } else {
        argv.push_back("-N");
    }
    std::string commands;
    for (const std::string &f : files)
        commands += "put \"" + f + "\" \"" + r.prefix + base_name(f) + "\"\n";
    if (files.empty()) {
        make_test_file("/tmp/samba_test", "");
        commands += "put \"" + cam_path("/tmp/samba_test") + "\" \"samba_test\"\n";
    }
    commands += "quit\n";

    Tool tool;
    if (!tool.start(argv, commands, env))
        return cannot_start(__LINE__, argv, true);
    std::string line;
    while (tool.line(line)) {
        say(line.c_str());
        if (line.find("failed: NT_STATUS") != std::string::npos ||
            line.find("NT_STATUS_ACCESS_DENIED") != std::string::npos ||
            line.find("NT_STATUS_OBJECT_NAME_NOT_FOUND") != std::string::npos ||
            line.find("session setup failed") != std::string::npos)
            return say_logged("Error : " + trimmed(line));
        if (line.find("putting file") != std::string::npos)
            return say("Success!");
    }
    say("Error : Unknown error!");
}

/* One word of an ftp command. The client reads everything between double
 * quotes literally (a backslash included) and a backslash outside them as
 * taking the next character literally, so the value goes inside quotes and
 * each of its own quotes is written as close quote, \", open quote: "a"\""b"
 * is the word a"b. */
std::string ftp_word(const std::string &v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '"')
            out += "\"\\\"\"";
        else
            out += c;
    }
    return out + "\"";
}

/* What the client cannot carry: a line end ends the command (and would
 * start one of its own) and no FTP command holds one. */
bool ftp_carries(const std::string &v)
{
    return v.find_first_of("\r\n") == std::string::npos;
}

/* A local name as the client must see it. The client reads a local name
 * that begins with '|' as a command to run through the shell and one that is
 * "-" as its own standard input, so a relative name goes as "./name": the
 * same file, and never a command. */
std::string ftp_local(const std::string &f)
{
    return f[0] == '/' ? f : "./" + f;
}

void test_ftp(const Request &r)
{
    if (r.server.empty())
        return parameter_error();
    std::string dir = r.to.empty() ? "./" : r.to;
    std::vector<std::string> files;
    for (const std::string &f : split_blanks(r.attachment))
        if (f.size() >= 5)
            files.push_back(f);
    /* A value the client would alter is refused, never changed. */
    for (const std::string *v :
         std::initializer_list<const std::string *>{&r.user, &r.pass, &dir, &r.prefix})
        if (!ftp_carries(*v))
            return parameter_error();
    for (const std::string &f : files)
        if (!ftp_carries(f) || base_name(f).empty())
            return parameter_error();
    if (!not_an_option(r.server) || !not_an_option(r.port))
        return parameter_error();

    /* -g: the client would otherwise expand a local name as a pattern and
     * could send another file than the one named. */
    std::vector<std::string> argv = {"ftp", "-v"};
    if (!strcasecmp(r.passive.c_str(), "yes"))
        argv.push_back("-p");
    argv.insert(argv.end(), {"-n", "-g", r.server, r.port.empty() ? "21" : r.port});
    std::string script = "quote " + ftp_word("user " + r.user) + "\nquote " +
                         ftp_word("pass " + r.pass) + "\nbinary\ncd " + ftp_word(dir) + "\n";
    for (const std::string &f : files) {
        std::string put = "put " + ftp_word(ftp_local(f)) + " " + ftp_word(r.prefix + base_name(f));
        say(put.c_str());
        script += put + "\n";
    }
    if (files.empty()) {
        make_test_file("/tmp/ftp_test", "ftp_test\n");
        script += "put " + ftp_word(cam_path("/tmp/ftp_test")) + " ftp_test\n";
    }
    script += "quit\n";

    Tool tool;
    if (!tool.start(argv, script))
        return cannot_start(__LINE__, argv, true);
    /* Only a finished transfer (226) is success; any 4xx or 5xx reply is
     * an error. */
    std::string line;
    while (tool.line(line)) {
        if (matches(line, "^[45][0-9][0-9] "))
            return say_logged("Error : " + trimmed(line));
        if (matches(line, "^226 "))
            return say("Success!");
    }
    say("Error : Unknown error!");
}

void test_ntp(const Request &r)
{
    if (r.server.empty())
        return parameter_error();
    if (!not_an_option(r.server))
        return parameter_error();
    std::vector<std::string> argv = {"ntpclient", "-c", "1", "-h", r.server};
    Tool tool;
    if (!tool.start(argv))
        return cannot_start(__LINE__, argv, true);
    bool answered = false;
    std::string line;
    while (tool.line(line)) {
        if (matches(line, "([0-9]{1,20})([ ]{1,10})([-0-9\\.]{1,20})([ ]{1,10})([-0-9\\.]{1,20})"
                          "([ ]{1,10})([-0-9\\.]{1,20})([ ]{1,10})([-0-9\\.]{1,20})")) {
            say("Success!");
            answered = true;
        }
    }
    if (!answered)
        say("Error : Connection Fail!");
}

void query_igd(const Request &)
{
    std::vector<std::string> argv = {"upnpc", "-l"};
    Tool tool;
    if (!tool.start(argv))
        return cannot_start(__LINE__, argv, true);
    std::string line;
    while (tool.line(line))
        say(line.c_str());
}

void do_nothing(const Request &) {}

struct Action {
    const char *name;
    void (*run)(const Request &);
    int alarm_s;            /* 0: the request's time-out */
    const char *alarm_text; /* printed when the alarm fires, or nullptr */
};
const Action action_table[] = {
    {"ip", test_ip, 5, "Success : This address is not in use!\n"},
    {"smtp", test_smtp, 0, "Error : Connection timeout!\n"},
    {"ftp", test_ftp, 0, "Error : Connection timeout!\n"},
    {"tcp", test_tcp, 5, nullptr},
    {"samba", test_samba, 0, "Error : Connection timeout!\n"},
    {"http", test_http, 5, nullptr},
    {"ntp", test_ntp, 10, "Error : Connection timeout!\n"},
    {"igd_query_port", query_igd, 0, "Error : Connection timeout!\n"},
    {"tcp_port", test_tcp_port, 0, nullptr},
    {"ap", do_nothing, 0, nullptr},
    {"ddns", do_nothing, 0, nullptr},
};

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0); /* nothing printed is lost to the alarm */
    cam_openlog_with("svcprobe", LOG_CONS | LOG_PERROR, LOG_USER);

    Request r;
    std::string optstring = ":h";
    std::vector<struct option> longopts;
    for (const OptionDesc &o : option_table) {
        optstring += o.flag;
        optstring += ':';
        longopts.push_back({o.name, required_argument, nullptr, o.flag});
    }
    longopts.push_back({"help", no_argument, nullptr, 'h'});
    longopts.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring.c_str(), longopts.data(), nullptr)) != -1) {
        if (c == 'h') {
            usage(argv[0]);
            return 0;
        }
        const OptionDesc *o = nullptr;
        for (const OptionDesc &d : option_table)
            if (d.flag == c)
                o = &d;
        if (!o) {
            fprintf(stderr, "invalid option `%c'\n", optopt ? optopt : '?');
            fprintf(stderr, "Try `%s --help' for more information.\n", argv[0]);
            return 1;
        }
        r.*(o->field) = optarg;
    }
    if (r.action.empty()) {
        usage(argv[0]);
        return 0;
    }
    if (auto t = cam_parse_int(r.timeout, 1, 3600))
        r.timeout_s = (int)*t;

    printf("Configuration: \n");
    for (const OptionDesc &o : option_table) {
        const std::string &v = r.*(o.field);
        if (o.flag == 'T')
            printf("\t-T %d\n", r.timeout_s);
        else
            printf("\t-%c %s\n", o.flag, o.secret && !v.empty() ? masked : v.c_str());
    }

    for (const Action &a : action_table) {
        if (strcasecmp(a.name, r.action.c_str()))
            continue;
        arm_alarm(a.alarm_s ? a.alarm_s : r.timeout_s, a.alarm_text);
        a.run(r);
        alarm(0);
        break;
    }
    return 0;
}
