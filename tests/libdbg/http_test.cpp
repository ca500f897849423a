// The web debug tool over real loopback connections: its URLs, logins,
// JSON answers and its stop while requests are in flight.
#define LOG_MOD "tst"
#define LOG_SRC "tests/libdbg/http_test"
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "common/fd_limit.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "common/tmp_file.h"
#include "common/udp_collector.h"
#include "libdbg/addr_count.h"
#include "libdbg/http.h"
#include "libhttpd/http_client.h"
#include "liblog/log.h"
#include "libnet/libnet.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpwd/libpwd.h"
#include "libhttpd/api.h"
#include "libpal/value/fvar.h"
#include "libsh/libsh.h"

namespace {

std::atomic<int> g_exit_calls{0};
int test_exit() { return ++g_exit_calls; }

std::atomic<u64> g_now{5000000};
u64 test_clock() { return g_now.load(); }

// A JSON text is well formed: strings closed, escapes complete, brackets
// balanced, nothing after the end.
bool json_ok(const std::string &s)
{
    int depth = 0;
    bool in = false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (in) {
            if (c < 0x20) return false;
            if (c == '\\') {
                char e = i + 1 < s.size() ? s[i + 1] : 0;
                if (e == 'u') {
                    if (i + 5 >= s.size()) return false;
                    for (int k = 2; k < 6; ++k)
                        if (!isxdigit((unsigned char)s[i + k])) return false;
                    i += 5;
                } else if (strchr("\"\\/bfnrt", e) && e) {
                    ++i;
                } else {
                    return false;
                }
            } else if (c == '"') {
                in = false;
            }
            continue;
        }
        if (c == '"') in = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (--depth < 0) return false;
            if (depth == 0 && i + 1 != s.size()) return false;
        }
    }
    return !in && depth == 0 && !s.empty();
}

// The value of the answer's header name, "" when it has none.
std::string header(const std::string &answer, const std::string &name)
{
    std::string head = httptest::head(answer);
    for (size_t p = 0, e; (e = head.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string line = head.substr(p, e - p);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':')
            return line.substr(name.size() + 2);
    }
    return "";
}

constexpr char kMetrics[] = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";

struct WebTest : ::testing::Test {
    int port = 0;
    debug_http_param p = {0, "Test Tool", "", "", "t>"};
    static void SetUpTestSuite()
    {
        sock_env_init();
        libsh_init();
        libsh_set_exit_func(test_exit);
    }
    static void TearDownTestSuite()
    {
        libsh_set_exit_func(nullptr);
        libsh_exit();
        sock_env_stop();
        sock_env_exit();
    }
    // A port of 0 starts nothing, so a free one is taken (and taken again
    // should another program get it first).
    void start()
    {
        debug_http_server_set_param(&p);
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            int want = testutil::free_port();
            if (want > 0 && debug_http_server_init("127.0.0.1", want) == 0) port = dbg_http_server_port();
        }
        ASSERT_GT(port, 0);
    }
    void TearDown() override { dbg_http_server_stop(); }
    std::string body(const std::string &target, const std::string &extra = "")
    {
        return httptest::body(httptest::get(port, target, extra));
    }
};

TEST_F(WebTest, PageIconMetricsAndNotFound)
{
    start();
    std::string page = httptest::get(port, "/?title=<script>");
    EXPECT_NE(page.find("HTTP/1.1 200 Output Follows\r\n"), std::string::npos);
    EXPECT_NE(page.find("<title>Test Tool</title>"), std::string::npos);
    EXPECT_NE(page.find("value=\"52718364\""), std::string::npos);
    EXPECT_NE(page.find(">t></span>"), std::string::npos);
    EXPECT_EQ(page.find("<script>\""), std::string::npos);
    EXPECT_EQ(page.find("$title"), std::string::npos);

    std::string icon = body("/favicon.ico");
    EXPECT_EQ(icon.size(), g_http_icon_size);
    EXPECT_EQ(icon.substr(1, 3), "PNG");

    EXPECT_EQ(body("/metrics"), kMetrics);
    std::string nf = httptest::get(port, "/nope");
    EXPECT_EQ(nf.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(header(nf, "Content-Length"), "109");
    EXPECT_EQ(httptest::body(nf), "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                                  "<BODY><H1>The request URL was not found!</H1>\n</BODY></HTML>\n");
    EXPECT_EQ(header(nf, "X-Content-Type-Options") + header(nf, "X-Frame-Options"), "nosniffDENY");

    std::string put = httptest::raw(port, "PUT / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(put.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << put;
    EXPECT_EQ(header(put, "Allow"), "GET, POST");
    EXPECT_EQ(httptest::body(put), "\n<B>ERROR : Method Not Implemented</B>\n\nPUT");
}

// A "debug.html" in the working directory replaces the page: its three
// templates are expanded, and nothing of the query is.
TEST_F(WebTest, PageFromFileExpandsOnlyItsTemplates)
{
    testutil::tmp_dir dir("web");
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    FILE *f = fopen("debug.html", "w");
    ASSERT_NE(f, nullptr);
    fputs("<p>$title|$sh_psa|$token_value|$x|$</p>", f);
    fclose(f);
    start();
    EXPECT_EQ(chdir(old_cwd), 0);
    std::string page = httptest::get(port, "/?x=%3Cscript%3E&title=y");
    EXPECT_EQ(httptest::body(page), "<p>Test Tool|t>|52718364|$x|$</p>");
    EXPECT_EQ(header(page, "Content-Length"), "33");
}

TEST_F(WebTest, CommandAnswers)
{
    start();
    EXPECT_EQ(body("/cmd?token=1&command=echo%20hi"), "[{\"resp\":\"hi\\n\\u0000\"}]");
    std::string help = body("/cmd?command=help");
    EXPECT_EQ(help.rfind("[{\"resp\":\"", 0), 0u);
    EXPECT_NE(help.find("\\n"), std::string::npos);
    EXPECT_NE(help.find("\\u0000\"}]"), std::string::npos);
    EXPECT_TRUE(json_ok(help));

    // Quotes, backslashes, control and non-UTF-8 bytes stay valid JSON.
    std::string odd = body("/cmd?command=echo%20x%01%FF%C3%A9%E2%82y");
    EXPECT_TRUE(json_ok(odd)) << odd;
    EXPECT_NE(odd.find("x\\u0001\\u00FF\xC3\xA9\\u00E2\\u0082y"), std::string::npos) << odd;
    std::string quoted = body("/cmd?command=echo%20%22a%5C%5Cb%22");
    EXPECT_TRUE(json_ok(quoted)) << quoted;
    // No markup ever: a browser that takes the answer for a page runs nothing.
    EXPECT_EQ(body("/cmd?command=echo%20%3Cscript%3Ea%26b%3C/script%3E"),
              "[{\"resp\":\"\\u003cscript\\u003ea\\u0026b\\u003c/script\\u003e\\n\\u0000\"}]");

    // Comment-only: an empty reply, its end mark only.
    EXPECT_EQ(body("/cmd?command=%23x"), "[{\"resp\":\"\\u0000\"}]");

    // Refused arguments never run anything, nor another line in their place.
    EXPECT_EQ(body("/cmd?command=echo%20prev"), "[{\"resp\":\"prev\\n\\u0000\"}]");
    for (const char *t : {"/cmd", "/cmd?command=", "/cmd?command=%20%20", "/cmd?command=echo%2", "/cmd?command=a%00b"}) {
        std::string b = body(t);
        EXPECT_TRUE(json_ok(b)) << t << " " << b;
        EXPECT_NE(b.find("\"error\""), std::string::npos) << t << " " << b;
        EXPECT_EQ(b.find("prev"), std::string::npos) << t;
    }
    std::string longcmd = body("/cmd?command=echo%20" + std::string(2000, 'a'));
    EXPECT_EQ(longcmd, "[{\"resp\":\"\",\"error\":\"command too long\"}]");

    // Output beyond the answer keeps its whole lines that fit, and a last line says it was cut.
    std::string many = "/cmd?command=help";
    for (int i = 0; i < 100; ++i) many += "%3Bhelp";
    std::string big = body(many);
    EXPECT_LE(big.size(), HTTP_ANSWER_SIZE - 1);
    EXPECT_GT(big.size(), HTTP_ANSWER_SIZE - 200);
    EXPECT_TRUE(json_ok(big));
    EXPECT_TRUE(big.ends_with("\\n... output cut at 16383 bytes\\n\\u0000\"}]")) << big.substr(big.size() / 2);
}

TEST_F(WebTest, VariablesAndExit)
{
    start();
    std::string cfg = body("/config");
    EXPECT_TRUE(json_ok(cfg)) << cfg;
    EXPECT_NE(cfg.find("\"name\":\"log.level\""), std::string::npos);
    EXPECT_EQ(body("/update?token=1&name=log.level&value=dbg"), "{ \"success\" : true, \"msg\" : \"ok\" }");
    EXPECT_NE(body("/config").find("\"value\":\"dbg\""), std::string::npos);
    EXPECT_EQ(body("/update?name=log.level&value=info"), "{ \"success\" : true, \"msg\" : \"ok\" }");
    std::string bad = body("/update?name=log.level&value=%22loud%22");
    EXPECT_TRUE(json_ok(bad)) << bad;
    EXPECT_NE(bad.find("[\\\"loud\\\"]\\n\" }"), std::string::npos) << bad;
    EXPECT_NE(bad.find("\"success\" : false"), std::string::npos);
    EXPECT_EQ(body("/update?name=log.level&value=%3Cb%3E"),
              "{ \"success\" : false, \"msg\" : \"invalid param [\\u003cb\\u003e]\\n\" }");
    // A name or value with a control byte changes nothing.
    for (const char *t : {"/update?name=log.level%00x&value=err", "/update?name=log.level&value=err%00",
                          "/update?name=log.level&value=e%0Ar", "/update?name=log.level%7F&value=err"})
        EXPECT_EQ(body(t), "{ \"success\" : false, \"msg\" : \"name and value may not hold control characters\" }")
            << t;
    EXPECT_NE(body("/config").find("\"value\":\"info\""), std::string::npos);
    std::string none = body("/update?name=nothing&value=1");
    EXPECT_TRUE(json_ok(none)) << none;
    EXPECT_NE(none.find("nothing"), std::string::npos);
    EXPECT_TRUE(json_ok(body("/update?name=x")));

    // "exit" asks the program to stop and the server goes on serving.
    int before = g_exit_calls.load();
    EXPECT_EQ(body("/cmd?command=exit"), "[{\"resp\":\"\\u0000\"}]");
    EXPECT_EQ(g_exit_calls.load(), before + 1);
    EXPECT_EQ(body("/cmd?command=echo%20alive"), "[{\"resp\":\"alive\\n\\u0000\"}]");
}

TEST_F(WebTest, BasicLogin)
{
    p.user = "admin";
    p.pwd = "pw";
    start();
    std::string a = httptest::get(port, "/cmd?command=echo%20x");
    size_t date = a.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    size_t eol = a.find("\r\n", date);
    EXPECT_EQ(a.substr(0, date),
              "HTTP/1.1 401 Please Authenticate\r\nServer: VELTA Http Server\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
              "WWW-Authenticate: Basic realm=\"velta\"\r\n");
    EXPECT_EQ(a.substr(eol, a.find("Last-Modified: ") - eol),
              "\r\nConnection: close\r\nContent-Type: text/html\r\nCache-Control: no-store, must-revalidate\r\n"
              "Expires: 0\r\nPragma: no-cache\r\nContent-Length: 1\r\n");
    EXPECT_EQ(httptest::body(a), "\n");
    for (const char *t : {"/", "/config", "/update?name=a&value=b", "/metrics"})
        EXPECT_NE(httptest::get(port, t).find("401 Please Authenticate"), std::string::npos) << t;
    EXPECT_EQ(body("/favicon.ico").size(), g_http_icon_size);
    // admin:pw and admin:px
    EXPECT_EQ(body("/cmd?command=echo%20x", "Authorization: Basic YWRtaW46cHc=\r\n"), "[{\"resp\":\"x\\n\\u0000\"}]");
    EXPECT_NE(httptest::get(port, "/cmd?command=echo%20x", "Authorization: Basic YWRtaW46cHg=\r\n").find("401"),
              std::string::npos);
}

// An address that failed too often is locked out until the lock runs out,
// even with the right password: with the plain login (the lock-out's
// defaults) and with the login checks. A login that another site's page
// sends (a navigation to http://user:pwd@host/) is refused unread.
TEST_F(WebTest, LoginChecksLockOut)
{
    ipcheck_set_clock(test_clock);
    const std::string good = "Authorization: Basic YWRtaW46cHc=\r\n";
    const std::string bad = "Authorization: Basic YWRtaW46cHg=\r\n";
    auto metrics_from = [this](const char *src, const std::string &auth) {
        return httptest::raw(port, "GET /metrics HTTP/1.0\r\n" + auth + "\r\n", src);
    };
    p.user = "admin";
    p.pwd = "pw";
    start();
    testutil::log_capture cap;
    EXPECT_EQ(httptest::body(metrics_from(nullptr, good)), kMetrics);  // forgets earlier failures
    const std::string marks[] = {"Sec-Fetch-Site: same-site", "Origin: http://a.example", "Referer: http://a.example/"};
    for (int i = 0; i < 2 * LIBPWD_FAIL_COUNT_DEFAULT; ++i) {  // asked for credentials, or another site's: no guess
        EXPECT_NE(metrics_from(nullptr, "").find("401 Please"), std::string::npos);
        EXPECT_EQ(httptest::raw(port, "GET / HTTP/1.0\r\n" + marks[i % 3] + "\r\n" + bad + "\r\n").find(" 403 "), 8u);
    }
    EXPECT_EQ(httptest::body(metrics_from(nullptr, good)), kMetrics);
    EXPECT_FALSE(cap.has("wrong")) << cap.get();
    for (int i = 0; i < LIBPWD_FAIL_COUNT_DEFAULT; ++i)
        EXPECT_NE(metrics_from(nullptr, bad).find("401 Please"), std::string::npos);
    EXPECT_NE(metrics_from(nullptr, good).find("401 Please"), std::string::npos);
    // Each failure and the lock-out leave a record with the address, the
    // password masked; a locked-out address is told apart.
    EXPECT_TRUE(cap.has("ip=[127.0.0.1] wrong pwd [***]")) << cap.get();
    EXPECT_TRUE(cap.has("ip=[127.0.0.1] locked out for 60 minutes after 5 failures"));
    EXPECT_TRUE(cap.has("ip=[127.0.0.1] error: Login failed 5 times, Please try again in 60.00 minutes"));
    EXPECT_EQ(httptest::body(metrics_from("127.0.0.2", good)), kMetrics);
    g_now += 60 * 60000 - 1000;
    EXPECT_NE(metrics_from(nullptr, good).find("401 Please"), std::string::npos);
    g_now += 1001;
    EXPECT_EQ(httptest::body(metrics_from(nullptr, good)), kMetrics);
    dbg_http_server_stop();
    port = 0;

    libpwd_param lp = {"admin", "pw", 3, 1, 0};
    libpwd_init(&lp);
    p.login_check = 1;
    start();
    EXPECT_EQ(body("/cmd?command=echo%20x", good), "[{\"resp\":\"x\\n\\u0000\"}]");
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(httptest::get(port, "/metrics", bad).find("401 Please"), std::string::npos);
    EXPECT_NE(httptest::get(port, "/metrics", good).find("401 Please"), std::string::npos);
    g_now += 61000;
    EXPECT_EQ(body("/metrics", good), "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
    libpwd_exit();
    ipcheck_set_clock(nullptr);
}

// Commands, logs and variables answer only requests from the tool's own
// page (or from clients that are no browser and say nothing of where they
// come from), and nothing answers a Host that is not this machine.
TEST_F(WebTest, OtherSitesAndHostsAreRefused)
{
    start();
    char own[256] = "";
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    std::string name(own, strcspn(own, "."));
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string host = "Host: " + self + "\r\n";
    auto ask = [this](const std::string &target, const std::string &head) {
        return httptest::raw(port, "GET " + target + " HTTP/1.1\r\n" + head + "\r\n");
    };
    const char *cmd = "/cmd?command=echo%20ran";
    const std::string config = body("/config");
    std::vector<std::string> served = {
        "", host, "Host: localhost\r\n", "Host: LOCALHOST:1\r\n", "Host: [::1]:80\r\n", "Host:\t[::1]\t\r\n",
        "Host: 10.1.2.3:\r\n", host + "Origin: http://" + self + "\r\n", host + "Referer: http://" + self + "/?a\r\n",
        host + "Sec-Fetch-Site: same-origin\r\nReferer: http://" + self + "/\r\n",
        "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:80\r\n", host + "User-Agent: curl/8.0\r\n",
        host + "User-Agent: Mozilla/5.0\r\nReferer: http://" + self + "/\r\n",
    };
    if (!name.empty() && name != "localhost") {
        served.push_back("Host: " + name + "\r\n");
        served.push_back("Host: " + std::string(own) + ":8\r\n");
    }
    for (const auto &h : served) EXPECT_EQ(httptest::body(ask(cmd, h)), "[{\"resp\":\"ran\\n\\u0000\"}]") << h;

    const std::string refused[] = {
        "Host: evil.example\r\n", "Host: localhost.evil.example\r\n", "Host: 127.0.0.1.evil\r\n",
        "Host:\tevil.example\t\r\n", "Host: " + name + "x.example\r\n", "Host: " + name + ".evil.example:8\r\n",
        host + "User-Agent: Mozilla/5.0 HeadlessChrome\r\n", "Host: [::ffff:7f00:1]\r\nUser-Agent: Mozilla/5.0\r\n",
        host + "Origin: http://evil.example\r\n", host + "Origin: null\r\n", host + "Origin: https://" + self + "\r\n",
        host + "Origin: http://127.0.0.1:1\r\n", host + "Origin: http://" + self + "/x\r\n",
        host + "Referer: http://evil.example/http://" + self + "/\r\n", host + "Referer: http://x@" + self + "/\r\n",
        host + "Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
        // bytes above 127 in a value hide none of the lines after it
        host + "Accept: x\xff\xffy\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n",
        host + "Accept: x\xc3\xa9y\r\nOrigin: http://evil.example\r\n",
        "Accept: \xe9\xe9\r\nHost: evil.example\r\n", host + "Referer: http://evil.example/\xe9\r\n",
    };
    for (const char *target : {cmd, "/update?name=log.level&value=err", "/log", "/config", "/metrics"}) {
        for (const auto &h : refused) {
            std::string a = ask(target, h);
            EXPECT_EQ(a.rfind("HTTP/1.1 403 Permission Denied\r\n", 0), 0u) << target << " " << h;
            EXPECT_EQ(header(a, "X-Frame-Options"), "DENY") << h;
        }
        // Forms no browser sends, which a proxy or a check could read as
        // another Host: not served at all.
        for (const char *h : {"Host: evil.example\r\nHost: localhost\r\n", "Host : evil.example\r\n",
                              "Host: localhost\r\n evil.example\r\n", "Host: ::1\r\n", "Host: [::1\r\n",
                              "Host: 127.0.0.1:99999\r\n", "Host: 127.0.0.1\xff" "evil.example\r\n",
                              "Accept\xe9: x\r\n"})
            EXPECT_EQ(ask(target, h), httpdFixedAnswer(400)) << target << " " << h;
    }
    EXPECT_EQ(body("/config"), config);
    // A navigation (typed, opened from outside the browser, carried across a
    // redirect) proves nothing where the answer changes something (the log
    // view hands each record out once), and is told how the URL is used.
    const std::string typed = host + "Sec-Fetch-Site: none\r\nReferer: http://" + self + "/\r\n";
    for (const char *target : {"/cmd?command=set%20log.level%20verb", "/update?name=log.level&value=verb", "/log"}) {
        std::string a = ask(target, typed);
        EXPECT_TRUE(a.starts_with("HTTP/1.1 403") && a.find("open the console page") != a.npos) << target << a;
    }
    for (const char *target : {"/config", "/metrics"}) EXPECT_TRUE(ask(target, typed).starts_with("HTTP/1.1 200"));
    // The page, the icon and an unknown path only look at the Host.
    EXPECT_EQ(ask("/", host + "User-Agent: Mozilla/5.0\r\nOrigin: http://evil.example\r\n").rfind("HTTP/1.1 200", 0),
              0u);
    for (const char *target : {"/", "/favicon.ico", "/metrics", "/nope"})
        EXPECT_EQ(ask(target, "Host: evil.example\r\n").rfind("HTTP/1.1 403", 0), 0u) << target;
}

// A handler of the tool registered on a server of one's own keeps its
// URL's checks: the login and where the request comes from.
TEST_F(WebTest, HandlerRegisteredAloneKeepsItsChecks)
{
    p.user = "admin";
    p.pwd = "pw";
    debug_http_server_set_param(&p);
    httpd_server *own = httpdCreate();
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(httpdAddCContent(own, "/", "run", 0, nullptr, http_callback_cmd), 0);
    ASSERT_EQ(httpdAddCContent(own, "/", "vars", 0, nullptr, http_callback_config), 0);
    ASSERT_EQ(httpdAddCContent(own, "/", "icon", 0, nullptr, http_callback_favicon), 0);
    auto ask = [own](const std::string &head) {
        net n{};
        n.type = NET_TYPE_MEM;
        net_mem *m = net_mem_open();
        n.transport = (u64)(uintptr_t)m;
        net_mem_write(m, head.data(), head.size());
        httpd_request *r = httpdGetConnectionNet(own, &n, "10.1.2.3");
        if (!r) return std::string("<refused>");
        if (httpdReadRequest(own, r) == 0) httpdProcessRequest(own, r);
        httpdFlush(r);
        std::string out((const char *)m->buf.data + m->buf.len - m->written, m->written);
        httpdEndRequest(r);
        return out;
    };
    const std::string login = "Authorization: Basic YWRtaW46cHc=\r\n";
    for (const char *t : {"/run?command=echo%20ran", "/vars"})
        EXPECT_EQ(ask(std::string("GET ") + t + " HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 401", 0), 0u) << t;
    EXPECT_EQ(ask("GET /run?command=echo%20ran HTTP/1.1\r\nOrigin: http://evil.example\r\n" + login + "\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
    EXPECT_EQ(httptest::body(ask("GET /run?command=echo%20ran HTTP/1.1\r\n" + login + "\r\n")),
              "[{\"resp\":\"ran\\n\\u0000\"}]");
    EXPECT_EQ(httptest::body(ask("GET /icon HTTP/1.1\r\n\r\n")).size(), g_http_icon_size);
    httpdDestroy(own);
}

// A stop while requests wait for their head ends them within its bound,
// and a new start serves again.
TEST_F(WebTest, StopWithRequestsInFlight)
{
    start();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        int fd = httptest::dial(port);
        ASSERT_GE(fd, 0);
        httptest::send_all(fd, "GET /cmd?command=echo%20x HTTP/1.0\r\n");  // head not finished
        held.push_back(fd);
    }
    os_msleep(100);
    u64 t0 = os_mono_ms();
    dbg_http_server_stop();
    EXPECT_LT(os_mono_ms() - t0, 3000u);
    for (int fd : held) close(fd);
    port = 0;
    start();
    EXPECT_EQ(body("/cmd?command=echo%20again"), "[{\"resp\":\"again\\n\\u0000\"}]");
}

// The log view gives each record once, as valid JSON with its severity; a
// record too long for one entry is cut, not emptied.
TEST_F(WebTest, LogView)
{
    start();
    body("/log?token=52718364");  // what was queued before
    std::string empty = body("/log");
    if (empty != "[]") empty = body("/log");
    EXPECT_EQ(empty, "[]");
    EXPECT_NE(body("/cmd?command=call%20tlog").find("resp"), std::string::npos);
    std::string recs = body("/log");
    EXPECT_TRUE(json_ok(recs)) << recs;
    EXPECT_NE(recs.find("call_tlog(): log_warn\\n\",\"level\":\"warning\"}"), std::string::npos) << recs;
    EXPECT_NE(recs.find("log_error\\n\",\"level\":\"error\"}"), std::string::npos);
    EXPECT_EQ(body("/log").find("log_warn"), std::string::npos);  // given out once

    LOG_INFO("long <&\"%s\"\x01\n", std::string(3000, 'q').c_str());
    std::string longrec = body("/log");
    EXPECT_TRUE(json_ok(longrec)) << longrec.substr(0, 200);
    EXPECT_NE(longrec.find("long \\u003c\\u0026\\\"qqqq"), std::string::npos);
    EXPECT_LT(longrec.size(), 1600u);

    // Many records: each answer stays within its size, none is lost.
    for (int i = 0; i < 300; ++i) LOG_INFO("bulk record %03d with some text to fill the answer\n", i);
    int seen = 0;
    for (int round = 0; round < 20; ++round) {
        std::string part = body("/log");
        EXPECT_TRUE(json_ok(part));
        EXPECT_LT(part.size(), HTTP_ANSWER_SIZE);
        for (size_t p = part.find("bulk record "); p != std::string::npos; p = part.find("bulk record ", p + 1)) ++seen;
        if (part == "[]") break;
    }
    EXPECT_EQ(seen, 300);
    char *stat = http_log_stat();
    EXPECT_NE(stat, nullptr);
    os_free(stat);
}

// A "call" function that holds its request until released (10 s at most).
std::atomic<bool> g_release{false};
std::atomic<int> g_held{0};
int call_hold(dbgsh_srv_ctx *, int, char **)
{
    g_held++;
    for (int i = 0; i < 1000 && !g_release.load(); ++i) os_msleep(10);
    g_held--;
    return 0;
}
fvar_item g_hold = {"hold", "holds its request until released", call_hold};

// Beyond 256 requests at once a complete request waits a moment for a
// place: it gets the short 503 answer, with an err record, when none frees
// in time, and is served when one does.
TEST_F(WebTest, CapOfRequestThreads)
{
    start();
    static bool added = libsh_call_add(&g_hold) >= 0;
    ASSERT_TRUE(added);
    g_release = false;
    testutil::log_capture cap;
    std::vector<int> held;
    for (u32 i = 0; i < HTTP_MAX_REQUESTS; ++i) {
        int fd = httptest::dial(port);
        ASSERT_GE(fd, 0);
        httptest::send_all(fd, "GET /cmd?command=call%20hold HTTP/1.0\r\n\r\n");
        held.push_back(fd);
    }
    for (int i = 0; i < 1000 && g_held.load() < (int)HTTP_MAX_REQUESTS; ++i) os_msleep(10);
    EXPECT_EQ(g_held.load(), (int)HTTP_MAX_REQUESTS);
    long long t0 = httptest::now_ms();
    EXPECT_EQ(httptest::get(port, "/metrics"), httpdFixedAnswer(503));
    long long took = httptest::now_ms() - t0;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
    for (int i = 0; i < 100 && !cap.has("web requests running"); ++i) os_msleep(10);  // logged after the answer
    EXPECT_TRUE(cap.has("256 web requests running, connection from 127.0.0.1 closed")) << cap.get();

    std::string late;
    std::thread waiter([&] { late = body("/metrics"); });
    os_msleep(300);
    g_release = true;
    waiter.join();
    EXPECT_EQ(late, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
    for (int fd : held) {
        EXPECT_NE(httptest::read_all(fd, 5000).find("resp"), std::string::npos);
        close(fd);
    }
}

// Connections that arrive together while request threads are idle each get
// a thread: none waits behind a client that holds its thread (silent
// clients hold one for the first-byte wait, 2 s).
TEST_F(WebTest, BurstBesideIdleThreadsIsServedAtOnce)
{
    start();
    for (int round = 0; round < 5; ++round) {
        // A few request threads end their request and wait idle.
        std::vector<std::thread> warm;
        for (int i = 0; i < 4; ++i) warm.emplace_back([this] { body("/metrics"); });
        for (auto &th : warm) th.join();
        std::vector<int> silent;
        for (int i = 0; i < 8; ++i) silent.push_back(httptest::dial(port));
        int fd = httptest::dial(port);
        ASSERT_GE(fd, 0);
        long long t0 = httptest::now_ms();
        httptest::send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n");
        std::string got = httptest::read_all(fd, 1900);
        long long took = httptest::now_ms() - t0;
        close(fd);
        for (int s : silent) close(s);
        EXPECT_EQ(httptest::body(got), "#HELP xxxx \r\nTYPE xxx\r\ng_type=0") << "round " << round;
        EXPECT_LT(took, 1500) << "round " << round;
    }
}

// The deepest "source" nesting runs on a request thread's stack, with every
// log record of the way formatted.
TEST_F(WebTest, DeepestSourceFitsARequestThread)
{
    start();
    testutil::tmp_dir dir("deep");
    std::string self = dir / "self";
    FILE *f = fopen(self.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "echo d\nsource %s\n", self.c_str());
    fclose(f);
    EXPECT_NE(body("/cmd?command=set%20log.level%20verb").find("resp"), std::string::npos);
    std::string b = body("/cmd?command=source%20" + self);
    body("/cmd?command=set%20log.level%20info");
    EXPECT_NE(b.find("nesting too deep"), std::string::npos) << b;
}

// A slow command of a sourced file, 2 ms each.
std::atomic<int> g_ticks{0};
fvar_item g_tick = {"tick", "takes 2 ms", [](dbgsh_srv_ctx *, int, char **) { return ++g_ticks, os_msleep(2), 0; }};

// A web "source" whose client has gone stops at its next command.
TEST_F(WebTest, SourceEndsWithItsClient)
{
    start();
    static bool added = libsh_call_add(&g_tick) >= 0;
    ASSERT_TRUE(added);
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "call tick\n";
    std::string ticks = testutil::tmp_file("web", "ticks", lines);
    int fd = httptest::dial(port);
    httptest::send_all(fd, "GET /cmd?command=source%20" + ticks + " HTTP/1.0\r\n\r\n");
    for (int i = 0; i < 500 && g_ticks.load() < 10; ++i) os_msleep(10);
    close(fd);
    const int at = g_ticks.load();
    int last = -1;
    for (int i = 0; i < 40 && g_ticks.load() != last; ++i, os_msleep(50)) last = g_ticks.load();
    EXPECT_EQ(g_ticks.load(), last);  // it has stopped
    EXPECT_LT(last - at, 100);
    unlink(ticks.c_str());
}

// Connections that trickle their heads: each one opened sends the start of
// a head at once, then one byte every 300 ms, so that none is closed as
// silent however long opening the others takes.
struct trickle {
    std::mutex m;
    std::vector<int> fds;
    std::atomic<bool> done{false};
    std::thread th{[this] {
        while (!done.load()) {
            {
                std::lock_guard<std::mutex> g(m);
                for (int fd : fds) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int k = 0; k < 3 && !done.load(); ++k) os_msleep(100);
        }
    }};
    int open(int port, const std::string &src)
    {
        int fd = httptest::dial(port, src.c_str());
        if (fd < 0) return -1;
        httptest::send_all(fd, "GET /metrics HTTP/1.0\r\nX-Slow: a");
        std::lock_guard<std::mutex> g(m);
        fds.push_back(fd);
        return fd;
    }
    ~trickle()
    {
        done = true;
        th.join();
        for (int fd : fds) close(fd);
    }
};

// Heads that arrive slowly hold no request thread: beside more of them
// than requests may run at once, requests are served at once. One address
// holds at most its share of the connections whose heads are being read,
// and heads too large get their short answers.
TEST_F(WebTest, SlowHeadsHoldNoThread)
{
    NEED_OPEN_FILES(2048);  // both ends of every connection are in this process
    start();
    trickle slow;
    for (int i = 0; i < 300; ++i) ASSERT_GE(slow.open(port, "127.0.1." + std::to_string(i % 250 + 1)), 0);
    for (int i = 0; i < 5; ++i) {
        long long t0 = httptest::now_ms();
        EXPECT_EQ(body("/metrics"), "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
        EXPECT_LT(httptest::now_ms() - t0, 1000);
    }
    {
        testutil::log_capture cap;
        trickle same;
        for (u32 i = 0; i < HTTP_MAX_CONNS_PER_ADDR; ++i) ASSERT_GE(same.open(port, "127.0.2.1"), 0);
        // Their heads not there yet, they need places: refused, one record
        // at once, the other two told late.
        for (int k = 0; k < 3; ++k) {
            int more = httptest::dial(port, "127.0.2.1");
            EXPECT_EQ(httptest::read_all(more, 3000), httpdFixedAnswer(503));
            close(more);
        }
        EXPECT_TRUE(cap.has(" (1 refused since the last record)")) << cap.get();
        for (int i = 0; i < 400 && !cap.has("2 web connections refused with 503 since the last record\n"); ++i)
            os_msleep(10);
        EXPECT_TRUE(cap.has("2 web connections refused with 503 since the last record\n")) << cap.get();
        EXPECT_EQ(httptest::body(httptest::raw(port, "GET /metrics HTTP/1.0\r\n\r\n", "127.0.2.2")),
                  "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
    }
    EXPECT_EQ(httptest::raw(port, "GET /metrics HTTP/1.0\r\n" + std::string(70000, 'h')), httpdFixedAnswer(431));
    EXPECT_EQ(httptest::raw(port, "GET /" + std::string(70000, 'u')), httpdFixedAnswer(414));
}

// A full table of connections being read makes room for a new one by
// answering the head that has been arriving longest with 503.
TEST_F(WebTest, FullTableGivesUpTheOldestHead)
{
    NEED_OPEN_FILES(2560);  // both ends of a full table's connections
    start();
    trickle heads;
    int oldest = heads.open(port, "127.0.3.1");
    ASSERT_GE(oldest, 0);
    os_msleep(20);  // the oldest by far
    for (u32 i = 1; i < HTTP_MAX_CONNS; ++i) ASSERT_GE(heads.open(port, "127.0.3." + std::to_string(i % 8 + 1)), 0);
    // A client that connects and only then sends its head needs a place in
    // the table.
    int late = httptest::dial(port);
    os_msleep(300);
    httptest::send_all(late, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(httptest::body(httptest::read_all(late, 3000)), "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
    close(late);
    EXPECT_EQ(httptest::read_all(oldest, 2000), httpdFixedAnswer(503));
}

// The counts per address stay exact while addresses come and go in any
// order, however their entries collide in the table.
TEST(AddrCounts, ExactThroughCollisionsAndRemovals)
{
    addr_counts t;
    ASSERT_EQ(addr_counts_init(&t, 64), 0);
    std::vector<os_ipaddr> peers;
    for (int i = 0; i < 32; ++i) {
        os_ipaddr a;
        os_ipaddr_clear(&a);
        a.family = OS_IPADDR_FAMILY_IPV4 | OS_IPADDR_IP_FLAG;
        a.u.ipv4.addr[0] = 10;
        a.u.ipv4.addr[3] = (u8)i;
        peers.push_back(a);
    }
    std::vector<u32> want(peers.size());
    u32 seed = 7;
    for (int step = 0; step < 5000; ++step) {
        seed = seed * 1103515245 + 12345;
        size_t k = (seed >> 8) % peers.size();
        if ((seed >> 20) % 3 && want[k] < 3) {
            addr_counts_add(&t, &peers[k]);
            want[k]++;
        } else if (want[k]) {
            addr_counts_remove(&t, &peers[k]);
            want[k]--;
        }
        for (size_t j = 0; j < peers.size(); ++j) ASSERT_EQ(addr_counts_get(&t, &peers[j]), want[j]) << step;
    }
    addr_counts_exit(&t);
}

// Two starts at once: one serves, the other is refused, and the stop
// closes what the start opened, nothing listening afterwards. Then many
// clients at once while commands run and variables change.
TEST_F(WebTest, RequestsConcurrency)
{
    debug_http_server_set_param(&p);
    int served = 0;
    for (int round = 0; round < 30; ++round) {
        const int want = testutil::free_port();
        std::atomic<int> ready{0}, started{0};
        auto starter = [&] {
            for (ready++; ready.load() < 2;) std::this_thread::yield();
            started += debug_http_server_init("127.0.0.1", want) == 0;
        };
        std::thread a(starter), b(starter);
        a.join(), b.join();
        EXPECT_LE(started.load(), 1) << "round " << round;
        dbg_http_server_stop();
        int fd = httptest::dial(want);
        EXPECT_LT(fd, 0) << "round " << round << ": a listener was left";
        if (fd >= 0) close(fd);
        served += started;
    }
    EXPECT_GE(served, 25);  // a port another program took in between starts nothing
    start();
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([this, t, &ok] {
            for (int i = 0; i < 25; ++i) {
                std::string b = t % 4 == 3 ? body("/update?name=log.level&value=info") : body("/cmd?command=echo%20c");
                if (b.find(t % 4 == 3 ? "true" : "c\\n") != std::string::npos) ok++;
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(ok.load(), 200);
}

}  // namespace
