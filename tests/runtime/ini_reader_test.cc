// ini reader: a table of lookups run through both the in-memory and the stream forms (which
// must agree), the section-list pairings, lists, named and parsed sections, and a cross-check
// of iniGetValue against python3's configparser on real files of the machine.
#include "quillexcore/ini_files.h"
#include "quillexcore/ini_reader.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using rt_test::run;
using rt_test::temp_dir;
using rt_test::write_file;

namespace {

// A list made of the lines of a text (no trailing newline handling beyond splitting at '\n').
struct text_list {
    // Owned by this object: built in the constructor and released by the destructor, which is why
    // copying is deleted below, since two copies would free the same list.
    string_list list = nullptr;
    // Splits at '\n' only, so a CR stays at the end of its line and the "CR LF line" case really
    // feeds "[s]\r" and "k=v\r" to the reader. For example, "a\n\nb\n" gives "a", "", "b": an
    // inner empty line stays as an empty entry, but a final '\n' adds nothing because the loop
    // ends when start reaches the size.
    explicit text_list(const std::string &text) {
        list = strListInit();
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            strListAppend(&list, text.substr(start, nl - start).c_str(), STR_LIST_LAST_INDEX);
            // When the last line has no '\n', nl was set to the size, so start goes one past it
            // and the loop ends.
            start = nl + 1;
        }
    }
    ~text_list() { strListFree(&list); }
    text_list(const text_list &) = delete;
    text_list &operator=(const text_list &) = delete;
};

// The same text as a stream.
struct text_stream {
    // One temporary stream per case, which the destructor closes. tmpfile removes it on close, so
    // nothing is left on disk.
    FILE *f;
    explicit text_stream(const std::string &text) {
        f = tmpfile();
        // Only written: the position stays at the end of the text, and the same stream is then
        // handed to several read calls in a row.
        fwrite(text.data(), 1, text.size(), f);
    }
    ~text_stream() { fclose(f); }
    text_stream(const text_stream &) = delete;
    text_stream &operator=(const text_stream &) = delete;
};

// Stops at the first null entry. A null list gives an empty vector, so results that may be null
// can be compared directly.
std::vector<std::string> strings(const string_list l) {
    std::vector<std::string> out;
    for (size_t i = 0; l && l[i]; ++i)
        out.emplace_back(l[i]);
    return out;
}

// A default no case contains as a value, so a result equal to it shows that the lookup fell back
// to the default. Cases compare it by content, as a std::string.
const char *const kMissing = "<missing>";

// Each helper maps a null result to "<null>", because building a std::string from a null pointer
// is undefined. A null result then simply fails the comparison.
std::string get_string(const string_list l, const char *sec, const char *key) {
    char buf[1024];
    const char *r = iniGetString(l, sec, key, kMissing, buf);
    return r ? r : "<null>";
}
std::string get_value(const string_list l, const char *sec, const char *key) {
    char buf[1024];
    const char *r = iniGetValue(l, sec, key, kMissing, buf);
    return r ? r : "<null>";
}
std::string read_string(FILE *f, const char *sec, const char *key) {
    char buf[1024];
    const char *r = iniReadString(f, sec, key, kMissing, buf);
    return r ? r : "<null>";
}
std::string read_value(FILE *f, const char *sec, const char *key) {
    char buf[1024];
    const char *r = iniReadValue(f, sec, key, kMissing, buf);
    return r ? r : "<null>";
}

// One row of the lookup table. section may be null for the root lines before the first header.
struct lookup_case {
    const char *name;
    std::string text;
    const char *section;
    const char *key;
    std::string literal; // iniGetString / iniReadString
    std::string plain;   // iniGetValue / iniReadValue
};

// Examples from the rows: "main" matches [main] exactly, giving "second", while "MAIN" matches no
// header exactly and falls back to the first one equal when case is ignored, [Main]. In "0xFF ends
// a value" the literal is split so that C++ does not read \xffcd as one hex escape.
std::vector<lookup_case> lookup_cases() {
    return {
        {"case-sensitive pass first", "[Main]\nk=first\n[main]\nk=second\n", "main", "k", "second",
         "second"},
        {"then ignoring case", "[Main]\nk=first\n[main]\nk=second\n", "MAIN", "k", "first",
         "first"},
        {"alternative b", "[ a | b ]\nx=ab\n", "b", "x", "ab", "ab"},
        {"requested alternatives", "[ a | b ]\nx=ab\n", "x|a", "x", "ab", "ab"},
        {"blanks around the name", "[ a | b ]\nx=ab\n", " a ", "x", "ab", "ab"},
        {"a|b finds b", "[c]\nx=c\n[b]\nx=bee\n", "a|b", "x", "bee", "bee"},
        {"empty alternatives dropped", "[|a||]\nx=1\n", "a", "x", "1", "1"},
        {"no alternative matches", "[ab]\nx=1\n", "a", "x", kMissing, kMissing},
        {"key ignores case", "[s]\nKey=1\n", "s", "kEY", "1", "1"},
        {"first key wins", "[s]\nk=1\nk=2\n", "s", "k", "1", "1"},
        {"inline semicolon kept", "[s]\nk=v ; note\n", "s", "k", "v ; note", "v ; note"},
        {"literal colon form", "[s]\nk:\"a\\tb\"  \n", "s", "k", "a\tb", "\"a\\tb\""},
        {"literal keeps trailing blanks", "[s]\nk:\" x \"\n", "s", "k", " x ", "\" x \""},
        {"literal without quotes", "[s]\nk: a\\x41  \n", "s", "k", "aA  ", "a\\x41"},
        {"equals keeps quotes", "[s]\nk=\"q\"\n", "s", "k", "\"q\"", "\"q\""},
        {"colon before equals", "[s]\nk:a=b\n", "s", "k", "a=b", "a=b"},
        {"equals before colon", "[s]\nk=a:b\n", "s", "k", "a:b", "a:b"},
        {"key trimmed", "[s]\n  k  =  v  \n", "s", "k", "v", "v"},
        {"1024 characters cut to 1023", "[s]\nk=" + std::string(1024, 'x') + "\n", "s", "k",
         std::string(1023, 'x'), std::string(1023, 'x')},
        {"0xFF ends a value",
         "[s]\nk=ab\xff"
         "cd\n",
         "s", "k", "ab", "ab"},
        {"end marker stops keys", "[s]\nk=1\n!EOF  \nj=2\n", "s", "j", kMissing, kMissing},
        {"keys before the marker", "[s]\nk=1\n!eof\n", "s", "k", "1", "1"},
        {"section after the marker", "[s]\nk=1\n!eof\n[t]\nm=3\n", "t", "m", kMissing, kMissing},
        {"empty section", "[x]\n[y]\nk=v\n", "x", "k", kMissing, kMissing},
        {"next section", "[x]\n[y]\nk=v\n", "y", "k", "v", "v"},
        {"header without ] ends a section", "[s]\nk=1\n[broken\nj=2\n", "s", "j", kMissing,
         kMissing},
        {"header without ] names nothing", "[broken\nj=2\n", "broken", "j", kMissing, kMissing},
        {"root section", "top=1\n[s]\nk=2\n", nullptr, "top", "1", "1"},
        {"root ends at the first header", "top=1\n[s]\nk=2\n", nullptr, "k", kMissing, kMissing},
        {"comment is no key", "[s]\n; k=1\n", "s", "k", kMissing, kMissing},
        {"empty value gives the default", "[s]\nk=\n", "s", "k", kMissing, kMissing},
        {"missing section", "[s]\nk=1\n", "t", "k", kMissing, kMissing},
        {"CR LF line", "[s]\r\nk=v\r\n", "s", "k", "v", "v"},
    };
}

} // namespace

// Every row goes through all four lookups, list and stream, literal and plain. The two forms of
// each kind must agree.
TEST(IniReader, LookupTableInBothForms) {
    for (const auto &c : lookup_cases()) {
        SCOPED_TRACE(c.name);
        text_list l(c.text);
        text_stream s(c.text);
        EXPECT_EQ(get_string(l.list, c.section, c.key), c.literal);
        EXPECT_EQ(get_value(l.list, c.section, c.key), c.plain);
        EXPECT_EQ(read_string(s.f, c.section, c.key), c.literal);
        EXPECT_EQ(read_value(s.f, c.section, c.key), c.plain);
        // A row whose literal result is the default is taken to have no non-empty value. The
        // "empty value" row shows that a key line can still exist there.
        bool exists = c.literal != kMissing;
        char buf[1024];
        // The Existing variants must return non-null exactly when a key line exists. This holds
        // even for an empty value, where they return the default.
        EXPECT_EQ(iniGetExistingString(l.list, c.section, c.key, "d", buf) != nullptr,
                  iniKeyExists(l.list, c.section, c.key));
        // The stream form is checked against the list form's iniKeyExists, tying the two forms
        // together.
        EXPECT_EQ(iniReadExistingValue(s.f, c.section, c.key, "d", buf) != nullptr,
                  iniKeyExists(l.list, c.section, c.key));
        EXPECT_EQ(iniValueExists(l.list, c.section, c.key), exists);
    }
}

TEST(IniReader, StringResultsAndBuffers) {
    text_list l("[s]\nk:\"a\\tb\"  \nempty=\nv=  val  \n");
    // Without a buffer: the raw rest of the line after the opening quote.
    EXPECT_STREQ(iniGetString(l.list, "s", "k", "d", nullptr), "a\\tb\"  ");
    // Without a buffer the plain form skips the leading blanks but returns the rest of the line as
    // it stands, trailing blanks included.
    EXPECT_STREQ(iniGetValue(l.list, "s", "v", "d", nullptr), "val  ");
    const char *deflt = "dflt";
    // The default is returned as the same pointer, not as a copy, so EXPECT_EQ compares addresses.
    EXPECT_EQ(iniGetString(l.list, "s", "nope", deflt, nullptr), deflt);
    // The default is returned and copied into the buffer.
    char buf[1024] = "junk";
    EXPECT_EQ(iniGetString(l.list, "s", "empty", deflt, buf), deflt);
    EXPECT_STREQ(buf, "dflt");
    // With a null default an empty value gives null, and the buffer is not used as a result.
    EXPECT_EQ(iniGetString(l.list, "s", "empty", nullptr, buf), nullptr);
    // Existing: NULL only without a key line; an empty value gives the default.
    EXPECT_EQ(iniGetExistingValue(l.list, "s", "nope", deflt, buf), nullptr);
    EXPECT_EQ(iniGetExistingValue(l.list, "s", "empty", deflt, buf), deflt);
    EXPECT_TRUE(iniKeyExists(l.list, "s", "empty"));
    EXPECT_FALSE(iniValueExists(l.list, "s", "empty"));
    // Bounded copies.
    char small[4];
    // A 4-byte buffer holds three characters and the terminator, so "val  " is cut to "val".
    EXPECT_EQ(iniGetSString(l.list, "s", "v", "d", small, sizeof small), small);
    EXPECT_STREQ(small, "val");
    EXPECT_EQ(iniGetSString(l.list, "s", "nope", deflt, small, sizeof small), deflt);
    // The default is cut to the buffer size in the same way: "dflt" becomes "dfl".
    EXPECT_STREQ(small, "dfl");
    EXPECT_EQ(iniGetSString(l.list, "s", "nope", nullptr, small, sizeof small), nullptr);
    // A null default still leaves the buffer holding an empty string.
    EXPECT_STREQ(small, "");
    // With a size of zero the buffer pointer is still returned.
    EXPECT_EQ(iniGetSString(l.list, "s", "v", "d", small, 0), small);
    text_stream s("[s]\nk:\"a\\tb\"  \n");
    EXPECT_EQ(iniReadSString(s.f, "s", "k", "d", small, sizeof small), small);
    // The stream form decodes the escape before cutting: "a\tb" is three characters and fits.
    EXPECT_STREQ(small, "a\tb");
    // NULL lists and streams are empty texts.
    EXPECT_EQ(iniGetString(nullptr, "s", "k", deflt, nullptr), deflt);
    EXPECT_EQ(iniReadString(nullptr, "s", "k", deflt, buf), deflt);
    EXPECT_FALSE(iniSectionExists(nullptr, nullptr));
    // The root counts as existing for this list even though its first line is already a header.
    EXPECT_TRUE(iniSectionExists(l.list, nullptr));
    EXPECT_FALSE(iniSectionExists(l.list, "t"));
}

TEST(IniReader, Sections) {
    text_list empty_x("[x]\n[y]\nk=v\n");
    // A section with no lines gives an empty list, not null. Only a null source list gives null,
    // as the end of the test shows.
    string_list x = iniGetSection(empty_x.list, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(strListCount(x), 0u);
    strListFree(&x);
    string_list y = iniGetSection(empty_x.list, "y");
    EXPECT_EQ(strings(y), (std::vector<std::string>{"k=v"}));
    strListFree(&y);
    text_list t("[s]\n\n; note\n  \nk=1\n  j = 2\n[t]\nm=3\n");
    string_list s = iniGetSection(t.list, "s");
    // Blank and whitespace-only lines are dropped. Comments are kept, and lines keep their leading
    // blanks.
    EXPECT_EQ(strings(s), (std::vector<std::string>{"; note", "k=1", "  j = 2"}));
    strListFree(&s);
    string_list root = iniGetSection(t.list, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(strListCount(root), 0u);
    strListFree(&root);
    text_list r("a=1\n\nb=2\n[s]\nc=3\n");
    root = iniGetSection(r.list, nullptr);
    EXPECT_EQ(strings(root), (std::vector<std::string>{"a=1", "b=2"}));
    strListFree(&root);
    // A missing section also gives an empty, non-null list, so this call alone cannot tell a
    // missing section from an empty one.
    string_list missing = iniGetSection(r.list, "zz");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(strListCount(missing), 0u);
    strListFree(&missing);
    EXPECT_EQ(iniGetSection(nullptr, "s"), nullptr);
}

TEST(IniReader, SectionListPairings) {
    // "[c" has no closing bracket and "[d]" lies after the end marker, so neither appears in any
    // result below.
    const std::string text = "[a]\nk=1\n[b]\n[A]\n[a]\n[c\n!eof\n[d]\n";
    text_list l(text);
    text_stream s(text);
    using v = std::vector<std::string>;
    string_list r;
    // Here iniGetSectionList gives every header in order with duplicates kept, while
    // iniGetSectionListWithDupes gives each name once, ignoring case. The stream functions pair
    // the other way round, and the counts are 4 in both forms.
    EXPECT_EQ(strings(r = iniGetSectionList(l.list, nullptr)), (v{"a", "b", "A", "a"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniGetSectionListWithDupes(l.list, nullptr)), (v{"a", "b"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniReadSectionList(s.f, nullptr)), (v{"a", "b"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniReadSectionListWithDupes(s.f, nullptr)), (v{"a", "b", "A", "a"}));
    strListFree(&r);
    EXPECT_EQ(iniGetSectionCount(l.list, nullptr), 4u);
    EXPECT_EQ(iniReadSectionCount(s.f, nullptr), 4u);
    text_list p("[net.a]\n[Net.b]\n[other]\n");
    // The prefix is matched ignoring case, and the names come back as they are written.
    EXPECT_EQ(strings(r = iniGetSectionList(p.list, "NET.")), (v{"net.a", "Net.b"}));
    strListFree(&r);
    EXPECT_EQ(iniGetSectionCount(p.list, "net"), 2u);
    // An empty prefix matches every section.
    EXPECT_EQ(iniGetSectionCount(p.list, ""), 3u);
}

TEST(IniReader, ValueLists) {
    text_list l("[s]\nk=a, b,,d\nws=a, ,b\nlit:\" x;y \"\nempty=\n");
    text_stream s("[s]\nk=a, b,,d\n");
    using v = std::vector<std::string>;
    string_list r;
    // With the null separator the value is split at commas: pieces are trimmed and empty ones
    // dropped, so "a, b,,d" gives a, b, d.
    EXPECT_EQ(strings(r = iniGetStringList(l.list, "s", "k", nullptr, nullptr)),
              (v{"a", "b", "d"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniReadStringList(s.f, "s", "k", nullptr, nullptr)), (v{"a", "b", "d"}));
    strListFree(&r);
    // The sparse form keeps empty pieces and leading blanks. A count of 6 pads the four pieces
    // with two empty strings, and 0 adds none.
    EXPECT_EQ(strings(r = iniGetSparseStringList(l.list, "s", "k", nullptr, nullptr, 0)),
              (v{"a", " b", "", "d"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniGetSparseStringList(l.list, "s", "k", nullptr, nullptr, 6)),
              (v{"a", " b", "", "d", "", ""}));
    strListFree(&r);
    // A piece of blanks only becomes an empty string; literal reading comes first.
    EXPECT_EQ(strings(r = iniGetStringList(l.list, "s", "ws", nullptr, nullptr)),
              (v{"a", "", "b"}));
    strListFree(&r);
    // The colon form is decoded first, to " x;y ", and only then split at ';' and trimmed.
    EXPECT_EQ(strings(r = iniGetStringList(l.list, "s", "lit", ";", nullptr)), (v{"x", "y"}));
    strListFree(&r);
    EXPECT_EQ(iniGetStringList(l.list, "s", "empty", nullptr, nullptr), nullptr);
    // The default goes through the same split as a value. With the null separator "p|q" stays one
    // piece; with "|" it gives p and q.
    EXPECT_EQ(strings(r = iniGetStringList(l.list, "s", "empty", nullptr, "p|q")), (v{"p|q"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniGetStringList(l.list, "s", "missing", "|", "p|q")), (v{"p", "q"}));
    strListFree(&r);
    // Freeing returns null, so the result can be assigned back to the freed variable.
    EXPECT_EQ(iniFreeStringList(nullptr), nullptr);
}

TEST(IniReader, KeyAndNamedLists) {
    const std::string text =
        "top=0\n[s]\nk=1\n;c=2\nk=3\nlit:\"a\\tb\"\nnot a key\n[x]\n[y]\n\n[z]\nz=1\n";
    text_list l(text);
    text_stream s(text);
    using v = std::vector<std::string>;
    string_list r;
    // Keys come back in order with duplicates kept, and a colon key is included. The commented
    // ";c=2" line and "not a key", which has neither '=' nor ':', are skipped.
    EXPECT_EQ(strings(r = iniGetKeyList(l.list, "s")), (v{"k", "k", "lit"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniReadKeyList(s.f, "s")), (v{"k", "k", "lit"}));
    strListFree(&r);
    EXPECT_EQ(strings(r = iniGetKeyList(l.list, nullptr)), (v{"top"}));
    strListFree(&r);
    EXPECT_EQ(strListCount(r = iniGetKeyList(l.list, "missing")), 0u);
    strListFree(&r);

    // The same named-list checks run on the list form and on the stream form.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "list");
        auto named = [&](const char *sec) {
            return stream ? iniReadNamedStringList(s.f, sec) : iniGetNamedStringList(l.list, sec);
        };
        ini_named_string **n = named("s");
        ASSERT_NE(n, nullptr);
        std::vector<std::pair<std::string, std::string>> got;
        for (size_t i = 0; n[i]; ++i)
            got.emplace_back(n[i]->name, n[i]->value);
        // Values are decoded as iniGetString does, so the colon form yields a real tab.
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                           {"k", "1"}, {"k", "3"}, {"lit", "a\tb"}}));
        EXPECT_EQ(iniFreeNamedStringList(n), nullptr);
        EXPECT_EQ(named("missing"), nullptr);
        // [y] holds a blank line: an existing section without keys gives an empty array.
        n = named("y");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n[0], nullptr);
        iniFreeNamedStringList(n);
        // [x] holds no lines at all: only the list form says NULL.
        n = named("x");
        EXPECT_EQ(n == nullptr, !stream);
        iniFreeNamedStringList(n);
    }
}

TEST(IniReader, ParsedSections) {
    // Indexes used below: 5 is "  k=1", 9 is "[broken", 12 is "!eof   " and 13 is "[after]".
    text_list l("\n  \nroot=1\n; c\n[a]\n  k=1\n\n[b]\nj=2\n[broken\n[A]\nm=3\n!eof   \n[after]\n");
    ini_parsed_section **p = iniParseSections(l.list);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p[0], nullptr);
    // The root entry's name is the iniParsedRootValue pointer itself, so it is compared by
    // address.
    EXPECT_EQ(p[0]->name, iniParsedRootValue);
    std::vector<std::string> names;
    for (size_t i = 1; p[i]; ++i)
        names.emplace_back(p[i]->name);
    // "[after]" follows the end marker and is not parsed. "[broken" is no header here, unlike in
    // the lookup table.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ(strings(iniGetParsedSection(p, nullptr, false)),
              (std::vector<std::string>{"root=1"}));
    // The lines point into the source list, after their leading blanks.
    string_list a = iniGetParsedSection(p, "a", false);
    ASSERT_NE(a, nullptr);
    // Two leading blanks are skipped, so the entry points into the source line rather than at a
    // copy.
    EXPECT_EQ(a[0], l.list[5] + 2);
    // The bracket-less header is kept as an ordinary line of [b].
    EXPECT_EQ(strings(iniGetParsedSection(p, "b", false)),
              (std::vector<std::string>{"j=2", "[broken"}));
    // The end marker lost its trailing blanks in the source line.
    EXPECT_STREQ(l.list[12], "!eof");
    // Cut: the first "a" is taken, the next lookup finds "A".
    EXPECT_EQ(iniGetParsedSection(p, "A", true), a);
    EXPECT_EQ(strings(iniGetParsedSection(p, "a", true)), (std::vector<std::string>{"m=3"}));
    EXPECT_EQ(iniGetParsedSection(p, "a", false), nullptr);
    // After both cuts only b remains, and the root is not among the listed names.
    string_list left = iniGetParsedSectionList(p, nullptr);
    EXPECT_EQ(strings(left), (std::vector<std::string>{"b"}));
    strListFree(&left);
    EXPECT_EQ(iniFreeParsedSections(p), nullptr);

    text_list header_first("\n[s]\nk=1\n");
    p = iniParseSections(header_first.list);
    ASSERT_NE(p, nullptr);
    // Lines before the first header that are only blank give no root entry, so slot 0 is the first
    // named section.
    EXPECT_STREQ(p[0]->name, "s");
    EXPECT_EQ(p[1], nullptr);
    iniFreeParsedSections(p);
    text_list blanks("\n \t\n");
    // A list of blanks only, like a null list, gives null rather than an empty array.
    EXPECT_EQ(iniParseSections(blanks.list), nullptr);
    EXPECT_EQ(iniParseSections(nullptr), nullptr);
}

// iniGetValue against Debian python3's configparser on real ini-style files of the machine:
// every key that occurs once in its section (configparser's '#' comments and files with
// continuation lines or a [DEFAULT] section are left out).
TEST(IniReader, AgreesWithConfigparser) {
    if (!rt_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    temp_dir d;
    // The script prints records joined by ASCII record separators, each with path, section, key
    // and value joined by unit separators. It counts keys itself and keeps only keys that occur
    // once in their section. That matters because configparser with strict=False keeps the last of
    // duplicate keys, while iniGetValue keeps the first.
    write_file(d / "cp.py", R"PY(
import configparser, glob, re, sys
out = []
for path in sorted(glob.glob('/etc/systemd/*.conf') + glob.glob('/usr/share/applications/*.desktop')):
    try:
        raw = open(path, encoding='utf-8').read().split('\n')
    except Exception:
        continue
    if any(l[:1] in (' ', '\t') and l.strip() for l in raw):
        continue
    counts, section = {}, None
    for l in raw:
        s = l.strip()
        if not s or s[0] in '#;':
            continue
        if s[0] == '[':
            section = s[1:s.rfind(']')].strip()
            continue
        m = re.match(r'([^=:]*?)\s*[=:]', s)
        if m and section is not None:
            k = (section, m.group(1).lower())
            counts[k] = counts.get(k, 0) + 1
    cp = configparser.RawConfigParser(strict=False, interpolation=None)
    try:
        cp.read(path, encoding='utf-8')
    except Exception:
        continue
    if cp.defaults():
        continue
    for sec in cp.sections():
        for key, value in cp.items(sec):
            if counts.get((sec, key)) == 1:
                out.append('\x1f'.join((path, sec, key, value)))
sys.stdout.write('\x1e'.join(out))
)PY");
    std::string out = run("python3 " + d / "cp.py");
    // One parsed list per file, read on first use, so each file is parsed once however many keys
    // it has.
    std::map<std::string, string_list> files;
    size_t compared = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\x1e', start);
        if (end == std::string::npos)
            end = out.size();
        std::string rec = out.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> f;
        size_t p = 0;
        for (size_t q; (q = rec.find('\x1f', p)) != std::string::npos; p = q + 1)
            f.push_back(rec.substr(p, q - p));
        f.push_back(rec.substr(p));
        ASSERT_EQ(f.size(), 4u) << rec;
        // operator[] inserts a null list for a new path, which triggers the read below.
        string_list &list = files[f[0]];
        if (!list) {
            FILE *fp = fopen(f[0].c_str(), "r");
            ASSERT_NE(fp, nullptr) << f[0];
            list = iniReadFile(fp);
            fclose(fp);
            ASSERT_NE(list, nullptr);
        }
        char buf[1024];
        // configparser lowercases key names, which works because the key lookup ignores case. The
        // empty default matches a configparser value that is itself empty.
        EXPECT_STREQ(iniGetValue(list, f[1].c_str(), f[2].c_str(), "", buf), f[3].c_str())
            << f[0] << " [" << f[1] << "] " << f[2];
        ++compared;
    }
    for (auto &kv : files)
        strListFree(&kv.second);
    // The parsed lists are freed before this point, so skipping leaks nothing.
    if (compared == 0)
        GTEST_SKIP()
            << "no /etc/systemd/*.conf or /usr/share/applications/*.desktop keys to compare";
    RecordProperty("compared_keys", static_cast<int>(compared));
    printf("compared %zu keys in %zu files\n", compared, files.size());
}
