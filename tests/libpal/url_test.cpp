#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/log_capture.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"
#include "common/tmp_file.h"

namespace {

using testutil::log_capture;

struct fields {
    const char *text;
    int rc;
    const char *protocol, *user, *passwd, *host;
    unsigned port;
    const char *path, *query, *hash;
};

// Parsed field by field; the record's texts must lie in the buffer.
const fields table[] = {
    {"tcp://127.0.0.1:12581", 0, "tcp", "", "", "127.0.0.1", 12581, "/", "", ""},
    {"/var/db/x.db?a=1", 0, "file", "", "", "", 0, "/var/db/x.db", "a=1", ""},
    {"x.db", 0, "file", "", "", "", 0, "x.db", "", ""},
    {"", 0, "file", "", "", "", 0, "", "", ""},
    {"syslog://u:p@h:514/x?a=1#top", 0, "syslog", "u", "p", "h", 514, "/x", "a=1", "top"},
    {"syslog://u:p@h:514/x#top", 0, "syslog", "u", "p", "h", 514, "/x", "", "top"},
    {"http://user@h", 0, "http", "user", "", "h", 0, "/", "", ""},
    {"http://u:@h", 0, "http", "u", "", "h", 0, "/", "", ""},
    {"http://[fe80::1]:80", 0, "http", "", "", "fe80::1", 80, "/", "", ""},
    {"http://[::1]/p", 0, "http", "", "", "::1", 0, "/p", "", ""},
    {"udp://[::1", 0, "udp", "", "", "::1", 0, "/", "", ""},
    {"udp://h:70000", 0, "udp", "", "", "h", 4464, "/", "", ""},
    {"udp://h:", 0, "udp", "", "", "h", 0, "/", "", ""},
    // Up to 12 port digits are read; the rest stays for the path.
    {"udp://h:0000000000081/x", 0, "udp", "", "", "h", 8, "1/x", "", ""},
    {"///svc", 0, "name", "", "", "svc", 0, "/", "", ""},
    {"http://h/a%20b?q=%41&r#f%20g", 0, "http", "", "", "h", 0, "/a%20b", "q=%41&r", "f%20g"},
    {"http://h??  ?q=1", 0, "http", "", "", "h", 0, "/", "q=1", ""},
    {"http://h  /p", 0, "http", "", "", "h", 0, "/p", "", ""},
    {"  \"tcp://h:1\"  ", 0, "tcp", "", "", "h", 1, "/", "", ""},
    {"tcp:\\\\h\\p", 0, "tcp", "", "", "h", 0, "/p", "", ""},
    // '@' counts only inside the authority; '#' ends the host.
    {"http://h/p?mail=a@b", 0, "http", "", "", "h", 0, "/p", "mail=a@b", ""},
    {"http://h/p#x@y", 0, "http", "", "", "h", 0, "/p", "", "x@y"},
    {"udp://h#x", 0, "udp", "", "", "h", 0, "/", "", "x"},
    {"udp://u@h#x", 0, "udp", "u", "", "h", 0, "/", "", "x"},
    {"http://a:b@c@h:1/", 0, "http", "a", "b@c", "h", 1, "/", "", ""},
    {"sqlite:///tmp/x.db?key=k", 0, "sqlite", "", "", "", 0, "/tmp/x.db", "key=k", ""},
};

struct parsed_url {
    url u{};
    std::vector<char> buf = std::vector<char>(URL_BUF_SIZE, 'x');
    int rc;
    explicit parsed_url(const std::string &text) { rc = url_parser(&u, buf.data(), text.c_str()); }
    bool inside(const char *p) const
    {
        return p >= buf.data() && p < buf.data() + buf.size() &&
               memchr(p, 0, (size_t)(buf.data() + buf.size() - p)) != nullptr;
    }
};

TEST(Url, TableFieldByField)
{
    for (const auto &f : table) {
        SCOPED_TRACE(f.text);
        parsed_url p(f.text);
        ASSERT_EQ(p.rc, f.rc);
        const url &u = p.u;
        for (const char *s : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash})
            EXPECT_TRUE(p.inside(s));
        EXPECT_STREQ(u.protocol, f.protocol);
        EXPECT_STREQ(u.user, f.user);
        EXPECT_STREQ(u.passwd, f.passwd);
        EXPECT_STREQ(u.host, f.host);
        EXPECT_EQ(u.port, f.port);
        EXPECT_STREQ(u.path, f.path);
        EXPECT_STREQ(u.query, f.query);
        EXPECT_STREQ(u.hash, f.hash);
    }
}

TEST(Url, PortAbove65535WrapsWithAWarning)
{
    log_capture cap;
    parsed_url p("udp://h:70000");
    EXPECT_EQ(p.u.port, 4464);
    EXPECT_TRUE(cap.has("port 70000 of host [h] is above 65535, 4464 is used\n"));
    log_capture quiet;
    parsed_url q("udp://h:65535");
    EXPECT_EQ(q.u.port, 65535);
    EXPECT_FALSE(quiet.has("above 65535"));
}

TEST(Url, TextsThatDoNotFitFail)
{
    // A text of 8191 characters fits the copy, but the fields with the
    // added "file", the NULs and the default path do not always.
    std::string longest(URL_BUF_SIZE - 1, 'p');
    parsed_url a(longest);
    EXPECT_LT(a.rc, 0);
    EXPECT_STREQ(a.u.protocol, "");
    EXPECT_STREQ(a.u.path, "");
    parsed_url b(longest.substr(0, URL_BUF_SIZE - 12));
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(strlen(b.u.path), URL_BUF_SIZE - 12);
    parsed_url c(std::string(URL_BUF_SIZE + 10, 'q'));
    EXPECT_LT(c.rc, 0);
    // A long host with a short scheme, and the name form that adds "name".
    parsed_url d("t://" + std::string(URL_BUF_SIZE - 8, 'h'));
    EXPECT_LT(d.rc, 0);
    parsed_url e("///" + std::string(URL_BUF_SIZE - 9, 'n'));
    EXPECT_LT(e.rc, 0);
    parsed_url f("///" + std::string(URL_BUF_SIZE - 20, 'n'));
    EXPECT_EQ(f.rc, 0);
    char out[4096];
    EXPECT_EQ(url_get_host(longest.c_str(), out), -1);
    EXPECT_EQ(url_get_type(longest.c_str()), URL_TYPE_UNKNOWN);
}

TEST(Url, KindsProtocolsAndFieldGetters)
{
    EXPECT_EQ(url_get_type("https://h/"), URL_TYPE_HTTP);
    EXPECT_EQ(url_get_type("http://h/"), URL_TYPE_HTTP);
    EXPECT_EQ(url_get_type("vkps://h/"), URL_TYPE_VKP);
    EXPECT_EQ(url_get_type("ftp://h/"), URL_TYPE_FTP);
    EXPECT_EQ(url_get_type("///n"), URL_TYPE_NAME);
    EXPECT_EQ(url_get_type("/etc/x"), URL_TYPE_FILE);
    EXPECT_EQ(url_get_type("file:///etc/x"), URL_TYPE_FILE);
    EXPECT_EQ(url_get_type("gopher://h/"), URL_TYPE_UNKNOWN);

    char out[4096];
    EXPECT_EQ(url_get_protocol("tcp://h", out), 0);
    EXPECT_STREQ(out, "tcp");
    strcpy(out, "");
    EXPECT_STREQ(url_protocol_tip("udp://h:1", out), "udp://...");
    EXPECT_STREQ(url_protocol_tip(std::string(9000, 'a').c_str(), out), "file://...");
    EXPECT_EQ(url_get_host("tcp://u@host:1/p", out), 0);
    EXPECT_STREQ(out, "host");
    EXPECT_EQ(url_get_host("/only/path", out), -1);
    EXPECT_EQ(url_get_path("tcp://h", out), 0);
    EXPECT_STREQ(out, "/");

    char tpl[URL_BUF_SIZE];
    EXPECT_STREQ(url_template("syslog://u:secret@h:514/x?a=1#top", tpl),
                 "syslog://user:pwd@host:port/x?a=1#hash");
    EXPECT_STREQ(url_template("tcp://u@h", tpl), "tcp://user@host/");
    EXPECT_STREQ(url_template("///svc", tpl), "///host/");
    EXPECT_STREQ(url_template("/a/b?c", tpl), "/a/b?c");
    EXPECT_STREQ(url_template(std::string(9000, 'a').c_str(), tpl), "url parser error");
}

TEST(Url, DumpNeverShowsThePassword)
{
    parsed_url p("syslog://admin:s3cret@h:514/x?a=1#t");
    testing::internal::CaptureStdout();
    url_dump(&p.u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out,
              "protocol=syslog\nuser=admin\npasswd=******\nhost=h\nport=514\npath=/x\nquery=a=1\n"
              "hash=t\n");
}

TEST(Url, QueryReading)
{
    const char *u = "http://h/p?a=1&b=x%20y&n=-42&big=9000000000&e=";
    char out[64];
    EXPECT_STREQ(url_get_query(u, "b", "d", out, sizeof out), "x y");
    EXPECT_STREQ(url_get_query(u, "zz", "d", out, sizeof out), "d");
    EXPECT_STREQ(url_get_query(nullptr, "a", "d", out, sizeof out), "d");
    EXPECT_STREQ(url_get_query("a=5&c=6", "c", "d", out, sizeof out), "6");  // a bare query
    EXPECT_EQ(url_has_query(u, "e"), 1);
    EXPECT_EQ(url_has_query(u, "q"), 0);
    EXPECT_EQ(url_has_query(nullptr, "a"), 0);
    EXPECT_EQ(url_get_query_int(u, "n", 7), -42);
    EXPECT_EQ(url_get_query_int(u, "missing", 7), 7);
    EXPECT_EQ(url_get_query_int(u, "e", 7), 7);  // empty gives the default
    EXPECT_EQ(url_get_query_int64(u, "big", 0), 9000000000LL);
    char *d = url_get_query_dup(u, "a", "");
    EXPECT_STREQ(d, "1");
    os_free(d);

    str_map *m = url_get_query_map("http://h/p?k=v%21&k=v%21&x=&y=2");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 3u);  // the repeated pair is kept once
    EXPECT_STREQ(str_map_key(m, 0), "k");
    EXPECT_STREQ((const char *)str_map_get(m, "k"), "v!");
    EXPECT_STREQ((const char *)str_map_get(m, "x"), "");
    EXPECT_STREQ((const char *)str_map_get(m, "y"), "2");
    str_map_free(m);
    EXPECT_EQ(url_get_query_map("http://h/p"), nullptr);
    log_capture cap;
    m = url_get_query_map("http://h/?a=1&novalue&c=3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_TRUE(cap.has("str_get_key_and_val [novalue] failed\n"));
    str_map_free(m);
}

struct url_buf {
    char b[URL_BUF_SIZE];
    explicit url_buf(const std::string &s) { snprintf(b, sizeof b, "%s", s.c_str()); }
};

TEST(Url, QueryEditingModes)
{
    url_buf u("http://h/p");
    EXPECT_EQ(url_set_query_mode(u.b, "k", "v", STR_MAP_SET_ALWAYS), 0);
    EXPECT_STREQ(u.b, "http://h/p?k=v");
    EXPECT_EQ(url_set_query_mode(u.b, "k", "new", STR_MAP_SET_ALWAYS), 0);
    EXPECT_STREQ(u.b, "http://h/p?k=new");
    EXPECT_EQ(url_set_query_mode(u.b, "k", "other", STR_MAP_SET_NOT_EXIST), 0);
    EXPECT_STREQ(u.b, "http://h/p?k=new");
    EXPECT_EQ(url_set_query_mode(u.b, "j", "1", STR_MAP_SET_EXIST), 0);
    EXPECT_STREQ(u.b, "http://h/p?k=new");
    EXPECT_EQ(url_set_query_int(u.b, "n", -3), 0);
    EXPECT_STREQ(u.b, "http://h/p?k=new&n=-3");
    EXPECT_EQ(url_del_query(u.b, "k"), 0);
    EXPECT_STREQ(u.b, "http://h/p?n=-3");
    EXPECT_EQ(url_del_query(u.b, "n"), 0);
    EXPECT_STREQ(u.b, "http://h/p");

    url_buf e("x?");
    EXPECT_EQ(url_del_query(e.b, "a"), 0);
    EXPECT_STREQ(e.b, "x");  // the lone '?' goes
    EXPECT_EQ(url_set_query_str(e.b, "s", "a b&c"), 0);
    char out[64];
    EXPECT_STREQ(url_get_query(e.b, "s", "", out, sizeof out), "a b&c");
    EXPECT_EQ(url_set_query_long(e.b, "l", 1234567890123L), 0);
    EXPECT_EQ(url_get_query_int64(e.b, "l", 0), 1234567890123LL);
    EXPECT_EQ(url_set_query_kv(e.b, "kv=1 2"), 0);
    EXPECT_STREQ(url_get_query(e.b, "kv", "", out, sizeof out), "1 2");
    EXPECT_EQ(url_set_query_kv_raw(e.b, "raw=%41"), 0);
    EXPECT_STREQ(url_get_query(e.b, "raw", "", out, sizeof out), "A");
    EXPECT_EQ(url_set_query_kv(e.b, "nopair"), -1);

    url_buf b("p");
    EXPECT_EQ(url_set_query_b64(b.b, "t", "hi"), 0);
    EXPECT_STREQ(b.b, "p?t=aGkA");  // the NUL is encoded with the text
    EXPECT_EQ(url_set_query_b64url(b.b, "u", "\xff\xff"), 0);
    EXPECT_STREQ(b.b, "p?t=aGkA&u=__8A");
}

TEST(Url, QueryEditingRefusesBadInputAndKeepsTheUrl)
{
    url_buf u("http://h/?a=1");
    log_capture cap;
    EXPECT_EQ(url_set_query_mode(u.b, "a=b", "v", STR_MAP_SET_ALWAYS), -1);
    EXPECT_TRUE(cap.has("key cannot contain [;/\\\"'?:@# &=]\n"));
    EXPECT_EQ(url_set_query_mode(u.b, "", "v", STR_MAP_SET_ALWAYS), -1);
    EXPECT_TRUE(cap.has("error: key cannot be empty\n"));
    EXPECT_EQ(url_set_query_mode(u.b, "k", nullptr, STR_MAP_SET_ALWAYS), -1);
    EXPECT_TRUE(cap.has("error: key or val cannot be null\n"));
    EXPECT_EQ(url_set_query_mode(u.b, "k", "", STR_MAP_SET_ALWAYS), -1);
    EXPECT_TRUE(cap.has("mode=[set_always] error: val cannot be empty\n"));
    EXPECT_EQ(url_set_query_raw(u.b, "k", "x&y"), -1);
    EXPECT_TRUE(cap.has("escape_val cannot contain [&]\n"));
    EXPECT_STREQ(u.b, "http://h/?a=1");

    // A result that would not fit leaves the text as it was.
    std::string big(URL_BUF_SIZE - 20, 'x');
    url_buf f("h?" + big.substr(0, URL_BUF_SIZE - 30));
    std::string before = f.b;
    EXPECT_EQ(url_set_query_str(f.b, "key", std::string(40, 'v').c_str()), -1);
    EXPECT_EQ(before, f.b);
}

// A url buffer without its NUL is refused without a read past its end
// (the sanitizer build catches one).
TEST(Url, EditsOfAnUnterminatedBufferReadNoFurther)
{
    std::vector<char> v(URL_BUF_SIZE, 'x');
    log_capture cap;
    EXPECT_EQ(url_set_query_str(v.data(), "k", "v"), -1);
    EXPECT_TRUE(cap.has("url=[xxxxxxxx"));
    EXPECT_EQ(url_set_query_str(v.data(), "a=b", "v"), -1);
    EXPECT_EQ(url_add_query_raw(v.data(), "a=1"), 0);
    EXPECT_EQ(url_add_path(v.data(), "p"), 0);
    EXPECT_EQ(std::string(v.begin(), v.end()), std::string(URL_BUF_SIZE, 'x'));
}

TEST(Url, PathsQuotesAndTests)
{
    url_buf a("http://h/p?x=1");
    EXPECT_EQ(url_add_path(a.b, "sub"), 0);
    EXPECT_STREQ(a.b, "http://h/p/sub?x=1");
    EXPECT_EQ(url_add_path(a.b, "/abs"), 0);
    EXPECT_STREQ(a.b, "http://h/p/sub/abs?x=1");
    url_buf b("http://h/p");
    EXPECT_EQ(url_add_path(b.b, "more"), 0);
    EXPECT_STREQ(b.b, "http://h/pmore");
    EXPECT_EQ(url_add_query_raw(b.b, "a=1"), 0);
    EXPECT_EQ(url_add_query_raw(b.b, "b=2"), 0);
    EXPECT_STREQ(b.b, "http://h/pmore?a=1&b=2");

    char n[] = "  'C:\\dir\\f'  ";
    EXPECT_STREQ(url_normalize(n), "C:/dir/f");
    url_buf q("a b");
    EXPECT_STREQ(url_dquote(q.b), "\"a b\"");
    url_buf s("a;b");
    EXPECT_STREQ(url_squote(s.b), "'a;b'");

    EXPECT_EQ(url_is_absolute("tcp://h"), 1);
    EXPECT_EQ(url_is_absolute("/x"), 1);
    EXPECT_EQ(url_is_absolute("c:\\x"), 1);
    EXPECT_EQ(url_is_absolute("rel/x"), 0);
    EXPECT_EQ(url_has_protocol(" 'a://b' "), 1);
    EXPECT_EQ(url_has_protocol("a:/b"), 0);
}

// --- differential check against Python's urllib.parse.urlsplit ------------

std::string pick(std::mt19937 &rng, const char *alphabet, int lo, int hi)
{
    std::uniform_int_distribution<int> len(lo, hi);
    size_t n = strlen(alphabet);
    std::string s;
    for (int i = len(rng); i > 0; --i) s += alphabet[rng() % n];
    return s;
}

// URLs of the form both parsers read alike: a lower-case scheme, optional
// user and password, a name, IPv4 or bracketed IPv6 host, a port up to
// 65535, and a path, query and fragment of unreserved and percent texts.
std::string random_url(std::mt19937 &rng)
{
    static const char *schemes[] = {"tcp", "udp", "http", "https", "syslog", "vkp", "ftp", "db"};
    static const char *v6[] = {"::1", "fe80::1", "2001:db8::42:1", "::"};
    const char *name = "abcdefghijklmnopqrstuvwxyz0123456789-.";
    const char *word = "ABCxyz019._~-%";
    std::string u = schemes[rng() % 8];
    u += "://";
    if (rng() % 2) {
        u += pick(rng, word, 1, 8);
        if (rng() % 2) u += ":" + pick(rng, word, 0, 8);
        u += "@";
    }
    switch (rng() % 3) {
    case 0: u += pick(rng, name, 1, 20); break;
    case 1:
        u += std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
             std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
        break;
    default: u += std::string("[") + v6[rng() % 4] + "]"; break;
    }
    if (rng() % 2) u += ":" + std::to_string(1 + rng() % 65535);
    if (rng() % 3) {
        for (int i = (int)(rng() % 4); i >= 0; --i) u += "/" + pick(rng, word, 0, 10);
    }
    if (rng() % 2) u += "?" + pick(rng, "abc=&12%._-", 1, 20);
    if (rng() % 3 == 0) u += "#" + pick(rng, "abc12/?@._-", 0, 12);
    return u;
}

TEST(Url, AgreesWithPythonUrlsplit)
{
    if (system("python3 -c 'import urllib.parse' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string dir = testutil::scratch_dir();
    std::string in = dir + "/url_diff_" + std::to_string(getpid()) + ".txt";
    std::mt19937 rng(12581);
    std::vector<std::string> urls;
    {
        std::ofstream f(in);
        for (int i = 0; i < 3000; ++i) {
            urls.push_back(random_url(rng));
            f << urls.back() << "\n";
        }
    }
    std::string cmd =
        "python3 -c '\n"
        "import sys, urllib.parse as up\n"
        "for line in open(sys.argv[1]):\n"
        "    s = up.urlsplit(line.rstrip(\"\\n\"))\n"
        "    print(\"\\t\".join([s.scheme, s.username or \"\", s.password or \"\",\n"
        "        s.hostname or \"\", str(s.port or 0), s.path or \"/\", s.query, s.fragment]))\n"
        "' " + in;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[URL_BUF_SIZE];
    size_t i = 0, compared = 0;
    for (; i < urls.size() && fgets(line, sizeof line, p); ++i) {
        line[strcspn(line, "\n")] = 0;
        parsed_url u(urls[i]);
        ASSERT_EQ(u.rc, 0);
        std::string ours = std::string(u.u.protocol) + "\t" + u.u.user + "\t" + u.u.passwd + "\t" +
                           u.u.host + "\t" + std::to_string(u.u.port) + "\t" + u.u.path + "\t" +
                           u.u.query + "\t" + u.u.hash;
        EXPECT_EQ(ours, line) << urls[i];
        ++compared;
    }
    pclose(p);
    unlink(in.c_str());
    EXPECT_EQ(compared, urls.size());
}

}  // namespace
