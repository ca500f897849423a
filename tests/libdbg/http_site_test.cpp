// The web debug tool's logins and lock-out, and its checks of where a
// request comes from, over real loopback connections.
#define LOG_MOD "tst"
#define LOG_SRC "tests/libdbg/http_site_test"
#include "web_test_util.h"

namespace {

using namespace webtest;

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
// defaults) and with the login checks. A login another site's page sends
// (a navigation to http://user:pwd@host/) is refused unread and counts
// nothing; one from a typed address (Sec-Fetch-Site: none) counts.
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
    for (int i = 0; i < 2 * LIBPWD_FAIL_COUNT_DEFAULT; ++i)  // asked for credentials: no guess
        EXPECT_NE(metrics_from(nullptr, "").find("401 Please"), std::string::npos);
    for (int i = 0; i < 2 * LIBPWD_FAIL_COUNT_DEFAULT; ++i)
        for (const char *mark : {"Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                                 "Origin: http://evil.example\r\n", "Referer: http://127.0.0.1:1/\r\n"})
            EXPECT_EQ(httptest::raw(port, "GET / HTTP/1.1\r\n" + std::string(mark) + bad + "\r\n")
                          .rfind("HTTP/1.1 403 Permission Denied\r\n", 0),
                      0u);
    EXPECT_EQ(httptest::body(metrics_from(nullptr, good)), kMetrics);
    EXPECT_FALSE(cap.has("wrong")) << cap.get();
    for (int i = 0; i < LIBPWD_FAIL_COUNT_DEFAULT; ++i)
        EXPECT_NE(httptest::raw(port, "GET / HTTP/1.1\r\nSec-Fetch-Site: none\r\n" + bad + "\r\n").find("401 Please"),
                  std::string::npos);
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

    // Where the answer changes something (the log view hands each record
    // out once), a browser's navigation proves nothing: typed, opened from
    // outside the browser, carried across a redirect. It is told how the URL
    // is used; what only reads is still shown at a typed address.
    const std::string navigations[] = {
        host + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n",
        host + "Sec-Fetch-Site: none\r\nReferer: http://" + self + "/\r\n",
        host + "User-Agent: Mozilla/5.0\r\nSec-Fetch-Mode: navigate\r\n",
    };
    for (const char *target : {"/cmd?command=set%20log.level%20verb", "/update?name=log.level&value=verb", "/log"}) {
        for (const auto &h : navigations) {
            std::string a = ask(target, h);
            EXPECT_EQ(a.rfind("HTTP/1.1 403 Permission Denied\r\n", 0), 0u) << target << " " << h;
            EXPECT_NE(a.find("open the console page"), std::string::npos) << a;
        }
    }
    for (const char *target : {"/config", "/metrics"})
        EXPECT_EQ(ask(target, navigations[0]).rfind("HTTP/1.1 200", 0), 0u) << target;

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

}  // namespace
