// ini writer: where new lines go (a layout table compared with whole expected texts), the value
// texts of the typed setters, section operations by position (repeated sections, empty
// sections, the end marker) and the iniSetString -> iniGetString round trip on generated
// values.
#include "quillexcore/ini_files.h"
#include "quillexcore/ini_writer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Splits text at each '\n' into a new string_list, one entry per line. A trailing newline adds no
// empty entry, because the loop ends once start reaches the size. For example, "a\n\nb\n" gives
// "a", "", "b", and "\n\n" gives two empty entries.
string_list make_list(const std::string &text) {
    string_list list = strListInit();
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // The last line may have no newline, so it runs to the end of the text: "[z]\n[a]" ends
        // with the entry "[a]".
        if (nl == std::string::npos)
            nl = text.size();
        strListAppend(&list, text.substr(start, nl - start).c_str(), STR_LIST_LAST_INDEX);
        start = nl + 1;
    }
    return list;
}

// Rebuilds the text with "\n" after every entry up to the terminating null entry. Any non-empty
// list therefore comes back ending in a newline, and a null list gives "". This is why expected
// texts always end in "\n", even when the input text did not.
std::string joined(const string_list list) {
    std::string out;
    for (size_t i = 0; list && list[i]; ++i)
        out += std::string(list[i]) + "\n";
    return out;
}

// Owns a list for one test.
struct ini_text {
    // Null when a test starts from an empty text, so the setters are also exercised on a null
    // list.
    string_list list;
    explicit ini_text(const std::string &text = "")
        : list(text.empty() ? nullptr : make_list(text)) {}
    ~ini_text() { strListFree(&list); }
    // Copying is deleted because each copy's destructor would free the same list.
    ini_text(const ini_text &) = delete;
    ini_text &operator=(const ini_text &) = delete;
    std::string text() const { return joined(list); }
};

// One row of the layout table. section is the section written to, and nullptr means the lines
// before the first header.
struct layout_case {
    const char *name;
    std::string before;
    const char *section;
    std::string after; // the text once key "k" is set to "v"
};

} // namespace

// Each row starts from its own text and sets key "k" to "v" once. The rows show several rules. A
// new key lands after the section's last non-empty line, so empty lines stay before the next
// header, while a line of spaces counts as content. The end marker matches in either letter case.
// A repeated section gets the key in its first block. Matching ignores letter case and blanks
// around the key, and an equal value leaves the line as it was.
TEST(IniWriter, WhereNewKeysGo) {
    const std::vector<layout_case> cases = {
        {"before two empty lines", "[a]\nx=1\n\n\n[b]\n", "a", "[a]\nx=1\nk=v\n\n\n[b]\n"},
        {"after a line of blanks", "[a]\nx=1\n  \n[b]\n", "a", "[a]\nx=1\n  \nk=v\n[b]\n"},
        {"header followed by a header", "[a]\n[b]\ny=2\n", "a", "[a]\nk=v\n[b]\ny=2\n"},
        {"header as the last line", "[z]\n[a]", "a", "[z]\n[a]\nk=v\n"},
        {"before the end marker", "[a]\nx=1\n!eof\nnotes\n", "a", "[a]\nx=1\nk=v\n!eof\nnotes\n"},
        {"new section before the end marker", "[a]\nx=1\n!EOF\nnotes\n", "b",
         "[a]\nx=1\n[b]\nk=v\n!EOF\nnotes\n"},
        {"new section at the end", "[a]\nx=1\n", "b", "[a]\nx=1\n[b]\nk=v\n"},
        {"into an empty text", "", "s", "[s]\nk=v\n"},
        {"root before the first header", "top=1\n\n[a]\n", nullptr, "top=1\nk=v\n\n[a]\n"},
        {"root of an empty text", "", nullptr, "k=v\n"},
        {"root when the text begins with a header", "[a]\nx=1\n", nullptr, "k=v\n[a]\nx=1\n"},
        {"repeated section: the first", "[a]\nx=1\n[b]\n[a]\ny=2\n", "a",
         "[a]\nx=1\nk=v\n[b]\n[a]\ny=2\n"},
        {"replaces the existing line", "[a]\n k = old \n", "a", "[a]\nk=v\n"},
        {"equal value: line untouched", "[a]\n K  =  v \n", "a", "[a]\n K  =  v \n"},
        {"other letter case replaces", "[a]\nk=V\n", "a", "[a]\nk=v\n"},
    };
    for (const auto &c : cases) {
        // Names the row in any failure message, since all rows share this loop.
        SCOPED_TRACE(c.name);
        ini_text t(c.before);
        // Returns the line that now holds the key, whether rewritten or left as it was.
        const char *line = iniSetString(&t.list, c.section, "k", "v", nullptr);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(t.text(), c.after);
    }
}

TEST(IniWriter, UnchangedValueReturnsTheSameLine) {
    ini_text t("[a]\nk = v\n");
    // Index 1 is "k = v", after the header at index 0. Keeping the pointer lets the next checks
    // prove that an unchanged value returns the very same line.
    char *before = t.list[1];
    EXPECT_EQ(iniSetValue(&t.list, "a", "k", "v", nullptr), before);
    EXPECT_EQ(iniSetString(&t.list, "a", "k", "v", nullptr), before);
    // A literal line is always rewritten.
    EXPECT_NE(iniSetStringLiteral(&t.list, "a", "k", "v", nullptr), nullptr);
    // The literal form uses ':' and quotes, so the line no longer matches the spacing of "k = v".
    EXPECT_EQ(t.text(), "[a]\nk:\"v\"\n");
    // A null key writes no key and returns nullptr. A null list pointer, on the next line, does
    // the same.
    EXPECT_EQ(iniSetString(&t.list, "a", nullptr, "v", nullptr), nullptr);
    EXPECT_EQ(iniSetString(nullptr, "a", "k", "v", nullptr), nullptr);
    // A NULL key still adds the section.
    EXPECT_EQ(iniSetString(&t.list, "new", nullptr, "v", nullptr), nullptr);
    EXPECT_TRUE(iniSectionExists(t.list, "new"));
}

TEST(IniWriter, Styles) {
    // The third field is a line put between sections. It appears before [b] but not before [a],
    // the first section of an empty text.
    ini_write_style dashes = {0, nullptr, "-----", nullptr, nullptr, nullptr};
    ini_text t;
    iniSetString(&t.list, "a", "k", "v", &dashes);
    iniSetString(&t.list, "b", "k", "v", &dashes);
    EXPECT_EQ(t.text(), "[a]\nk=v\n-----\n[b]\nk=v\n");
    // The expected text below shows what each field does. 10 is the width keys are padded to, and
    // "  " goes before each key. " = " and " : " stand between the key and a plain or a quoted
    // value, and ", " joins bit names.
    ini_write_style wide = {10, "  ", nullptr, " = ", ", ", " : "};
    ini_text w("[s]\n");
    iniSetString(&w.list, "s", "key", "v", &wide);
    iniSetString(&w.list, "s", "lit", " lead", &wide);
    const ini_bit_desc bits[] = {{1, "A"}, {2, "B"}, {0, nullptr}};
    iniSetBitField(&w.list, "s", "bits", bits, 3, &wide);
    // "key" padded to 10 columns, followed by " = ", leaves eight spaces before '='. " lead" is
    // quoted because of its leading space, and bits value 3 gives A and B.
    EXPECT_EQ(w.text(), "[s]\n  key        = v\n  lit        : \" lead\"\n  bits       = A, B\n");
    char buf[1024];
    EXPECT_STREQ(iniGetString(w.list, "s", "lit", "", buf), " lead");
    // The process-wide default style is used when none is given.
    ini_write_style padded = {6, nullptr, nullptr, nullptr, nullptr, nullptr};
    iniSetDefaultStyle(padded);
    ini_text d;
    iniSetInteger(&d.list, nullptr, "n", 5, nullptr);
    // Restored before the check, so a failing EXPECT cannot leave the padded style in place for
    // later tests.
    iniSetDefaultStyle(ini_write_style{0, nullptr, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(d.text(), "n     =5\n");
}

// Every setter writes into section "s" of one list while the case array is built, in array order.
// Values with a leading or trailing blank, a control byte or a byte of 0x80 and up are written
// quoted after ':', with escapes such as \t and \xFF. Inner blanks and quotes stay plain.
TEST(IniWriter, ValueTexts) {
    ini_text t;
    const ini_bit_desc bits[] = {{1, "A"}, {2, "B"}, {0, nullptr}};
    const ini_named_value named[] = {{"low", 1}, {"high", 9}, {nullptr, 0}};
    const ini_named_float_value fnamed[] = {{"half", 0.5}, {nullptr, 0}};
    string_list names = make_list("Alpha\nBeta\nGamma");
    const unsigned idx[] = {2, 0, 7};
    const int ints[] = {1, -2, 3};
    // Zero-initialized, so the address is defined before inet_pton fills it.
    in6_addr six{};
    inet_pton(AF_INET6, "2001:db8::1", &six);
    // Worked rows: hex writes 0 to 9 in decimal and 10 as 0xa. In "bytes exact", 1 * 1264196608
    // equals 1234567 * 1024, so the value becomes 1234567K. 1536 is not a whole multiple of 1024
    // and stays plain, and unit 0 writes 2048 as 2K. 7200 is 2 * 3600, giving 2h.
    struct {
        const char *what;
        char *line;
        const char *expected;
    } cases[] = {
        {"string with a space inside", iniSetString(&t.list, "s", "k1", "a b", nullptr), "k1=a b"},
        {"leading space", iniSetString(&t.list, "s", "k2", " a", nullptr), "k2:\" a\""},
        {"trailing space", iniSetString(&t.list, "s", "k3", "a ", nullptr), "k3:\"a \""},
        {"tab", iniSetString(&t.list, "s", "k4", "a\tb", nullptr), "k4:\"a\\tb\""},
        {"0xFF", iniSetString(&t.list, "s", "k5", "a\xff", nullptr), "k5:\"a\\xFF\""},
        {"quotes stay plain", iniSetString(&t.list, "s", "k6", "\"q\"", nullptr), "k6=\"q\""},
        {"literal escapes", iniSetStringLiteral(&t.list, "s", "k7", "\"\\'", nullptr),
         "k7:\"\\\"\\\\\\'\""},
        {"value", iniSetValue(&t.list, "s", "k8", " raw ", nullptr), "k8= raw "},
        {"null value", iniSetValue(&t.list, "s", "k9", nullptr, nullptr), "k9="},
        {"int", iniSetInteger(&t.list, "s", "i", -5, nullptr), "i=-5"},
        {"uint", iniSetUInteger(&t.list, "s", "u", 4000000000u, nullptr), "u=4000000000"},
        {"short", iniSetShortInt(&t.list, "s", "sh", -7, nullptr), "sh=-7"},
        {"ushort", iniSetUShortInt(&t.list, "s", "ush", 65535, nullptr), "ush=65535"},
        {"long", iniSetLongInt(&t.list, "s", "l", -9000000000L, nullptr), "l=-9000000000"},
        {"ulong", iniSetULongInt(&t.list, "s", "ul", 18000000000UL, nullptr), "ul=18000000000"},
        {"hex 0", iniSetHexInt(&t.list, "s", "h0", 0, nullptr), "h0=0"},
        {"hex 9", iniSetHexInt(&t.list, "s", "h9", 9, nullptr), "h9=9"},
        {"hex 10", iniSetHexInt(&t.list, "s", "h10", 10, nullptr), "h10=0xa"},
        {"hex64", iniSetHexInt64(&t.list, "s", "h64", 0x123456789aULL, nullptr),
         "h64=0x123456789a"},
        {"float", iniSetFloat(&t.list, "s", "f", 1.5, nullptr), "f=1.5"},
        {"bytes 0", iniSetBytes(&t.list, "s", "b0", 1024, 0, nullptr), "b0=0"},
        {"bytes K", iniSetBytes(&t.list, "s", "bk", 1024, 3, nullptr), "bk=3K"},
        {"bytes M", iniSetBytes(&t.list, "s", "bm", 1048576, 5, nullptr), "bm=5M"},
        {"bytes G", iniSetBytes(&t.list, "s", "bg", 1073741824, 2, nullptr), "bg=2G"},
        {"bytes unit 1", iniSetBytes(&t.list, "s", "b1", 1, 1536, nullptr), "b1=1536"},
        {"bytes exact", iniSetBytes(&t.list, "s", "bx", 1, 1264196608, nullptr), "bx=1234567K"},
        {"bytes unit 0", iniSetBytes(&t.list, "s", "bz", 0, 2048, nullptr), "bz=2K"},
        {"duration 0", iniSetDuration(&t.list, "s", "d0", 0, nullptr), "d0=0"},
        {"duration", iniSetDuration(&t.list, "s", "d", 7200, nullptr), "d=2h"},
        {"ipv4", iniSetIpAddress(&t.list, "s", "ip", inet_addr("192.0.2.1"), nullptr),
         "ip=192.0.2.1"},
        {"ipv6", iniSetIp6Address(&t.list, "s", "ip6", &six, nullptr), "ip6=2001:db8::1"},
        {"bool", iniSetBool(&t.list, "s", "bo", true, nullptr), "bo=true"},
        {"never", iniSetDateTime(&t.list, "s", "dt", true, 0, nullptr), "dt=Never"},
        {"enum", iniSetEnum(&t.list, "s", "e", names, 1, nullptr), "e=Beta"},
        {"enum number", iniSetEnum(&t.list, "s", "en", names, 5, nullptr), "en=5"},
        {"enum list", iniSetEnumList(&t.list, "s", "el", nullptr, names, idx, 3, nullptr),
         "el=Gamma,Alpha,7"},
        {"named", iniSetNamedInt(&t.list, "s", "n", named, 9, nullptr), "n=high"},
        {"named fallback", iniSetNamedInt(&t.list, "s", "n2", named, 4, nullptr), "n2=4"},
        {"named float", iniSetNamedFloat(&t.list, "s", "nf", fnamed, 0.5, nullptr), "nf=half"},
        {"bit field", iniSetBitField(&t.list, "s", "bf", bits, 7, nullptr), "bf=A|B|0x4"},
        {"bit field 0", iniSetBitField(&t.list, "s", "bf0", bits, 0, nullptr), "bf0="},
        {"string list", iniSetStringList(&t.list, "s", "sl", ";", names, nullptr),
         "sl=Alpha;Beta;Gamma"},
        {"int list", iniSetIntList(&t.list, "s", "il", nullptr, ints, 3, nullptr), "il=1,-2,3"},
        {"int list empty", iniSetIntList(&t.list, "s", "il0", nullptr, ints, 0, nullptr), "il0="},
    };
    // More worked rows: bit value 7 writes A|B and the leftover 4 as 0x4. Enum index 5 and list
    // index 7 fall past the three names, so both are written as numbers. Named value 4 is not in
    // its table and is written as 4.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Stops at a null line before EXPECT_STREQ would read through it.
        ASSERT_NE(c.line, nullptr);
        EXPECT_STREQ(c.line, c.expected);
    }
    // names came from make_list, so it is freed here.
    strListFree(&names);
}

TEST(IniWriter, LengthLimits) {
    ini_text t;
    // Int lists stop being written once the text passes 1004 characters.
    std::vector<int> many(300, 1234);
    // "1234" plus a comma is five characters. 300 values give 300 * 5 - 1 = 1499 characters, over
    // the limit, so nothing is written and the key is not added. 200 values give 999 and fit.
    EXPECT_EQ(iniSetIntList(&t.list, "s", "il", nullptr, many.data(), 300, nullptr), nullptr);
    EXPECT_FALSE(iniKeyExists(t.list, "s", "il"));
    EXPECT_NE(iniSetIntList(&t.list, "s", "il", nullptr, many.data(), 200, nullptr), nullptr);
    // Enum lists and bit fields add pieces only while the text stays below 1024 characters.
    string_list names = make_list(std::string(300, 'n'));
    const unsigned idx[] = {0, 0, 0, 0};
    // Index 0 four times, so every piece is the 300-character name. Three pieces joined by commas
    // make 902 characters after "el=". A fourth would reach 1203, so it is left out.
    char *line = iniSetEnumList(&t.list, "s", "el", nullptr, names, idx, 4, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(strlen(line), 3 + 3 * 300 + 2);
    strListFree(&names);
    // Lines are cut at 2047 characters; literal values at 1023 with their quotes.
    line = iniSetValue(&t.list, "s", "long", std::string(3000, 'x').c_str(), nullptr);
    EXPECT_EQ(strlen(line), 2047u);
    // Each tab escapes to two characters, 4000 in all, so the quoted value is cut. The 4 counts
    // "lit:", and the last character is still the closing quote.
    line = iniSetStringLiteral(&t.list, "s", "lit", std::string(2000, '\t').c_str(), nullptr);
    EXPECT_LE(strlen(line), 4 + 1023u);
    EXPECT_EQ(line[strlen(line) - 1], '"');
    // A byte count that cannot be represented is not written.
    EXPECT_EQ(iniSetBytes(&t.list, "s", "huge", 1000, INT64_MAX / 10, nullptr), nullptr);
}

TEST(IniWriter, SectionOperations) {
    {
        // Removing an empty section leaves the next one alone.
        ini_text t("[x]\n[y]\nk=v\n");
        // [x] has no lines, so its block ends at [y]'s header.
        EXPECT_TRUE(iniRemoveSection(&t.list, "x"));
        EXPECT_EQ(t.text(), "[y]\nk=v\n");
    }
    {
        ini_text t("[a]\nk=1\n[b]\nj=2\n\n!eof\nafter\n");
        // The block of [b] includes the empty line after j=2 but stops at the end marker. The
        // lines after the marker stay.
        EXPECT_TRUE(iniRemoveSectionFast(&t.list, "b"));
        EXPECT_EQ(t.text(), "[a]\nk=1\n!eof\nafter\n");
        // [b] is already gone, so a second removal reports false.
        EXPECT_FALSE(iniRemoveSection(&t.list, "b"));
    }
    {
        ini_text t("top=1\n\n[a]\nk=1\n");
        // nullptr names the lines before the first header, and the empty line goes with them.
        EXPECT_TRUE(iniRemoveSection(&t.list, nullptr));
        EXPECT_EQ(t.text(), "[a]\nk=1\n");
        EXPECT_FALSE(iniRemoveSection(&t.list, nullptr)); // begins with a header
    }
    {
        // '|' alternatives: removing by prefix acts on each header's own block.
        ini_text t("[y]\nk=1\n[px|y]\nk=2\n[px2]\nk=3\n");
        // [y] is kept while [px|y] and [px2] go, although "y" is also an alternative of a removed
        // header.
        EXPECT_TRUE(iniRemoveSections(&t.list, "px"));
        EXPECT_EQ(t.text(), "[y]\nk=1\n");
        ini_text all("top=1\n[a]\n[b]\nk=1\n");
        // nullptr removes every section, empty or not, and keeps the lines before the first
        // header.
        EXPECT_TRUE(iniRemoveSections(&all.list, nullptr));
        EXPECT_EQ(all.text(), "top=1\n");
    }
    {
        ini_text t("[a]\nk=1\n[b]\n");
        // Fails because [b] already exists under another letter case. A missing source fails too,
        // while renaming "a" to "A" only changes its own case.
        EXPECT_FALSE(iniRenameSection(&t.list, "a", "B"));
        EXPECT_FALSE(iniRenameSection(&t.list, "zz", "c"));
        EXPECT_TRUE(iniRenameSection(&t.list, "a", "A"));
        EXPECT_TRUE(iniRenameSection(&t.list, "b", "c"));
        EXPECT_EQ(t.text(), "[A]\nk=1\n[c]\n");
    }
    {
        ini_text t("[a]\nk=1\nK = 2\nj = 3\n[b]\nk=4\n");
        // Both "k=1" and "K = 2" go in one call, so key matching ignores case. The second call
        // finds none.
        EXPECT_TRUE(iniRemoveKey(&t.list, "a", "k"));
        EXPECT_FALSE(iniRemoveKey(&t.list, "a", "k"));
        // Keeps the key and its '=' but drops the value: "j = 3" becomes "j =".
        EXPECT_TRUE(iniRemoveValue(&t.list, "a", "j"));
        EXPECT_EQ(t.text(), "[a]\nj =\n[b]\nk=4\n");
        char buf[1024];
        // A missing key returns nullptr. A found key fills buf, returns it, and removes the line.
        EXPECT_EQ(iniPopKey(&t.list, "a", "missing", buf), nullptr);
        EXPECT_EQ(iniPopKey(&t.list, "b", "k", buf), buf);
        EXPECT_STREQ(buf, "4");
        EXPECT_EQ(t.text(), "[a]\nj =\n[b]\n");
        // The tab forces a quoted line, and iniPopString decodes it back into buf.
        iniSetString(&t.list, "b", "s", "\tx", nullptr);
        EXPECT_EQ(iniPopString(&t.list, "b", "s", buf), buf);
        EXPECT_STREQ(buf, "\tx");
    }
    {
        ini_text t("[a]\nk=1\n\n[b]\n");
        // The cut holds the body only, with no header and no trailing empty line. Both the header
        // and the body leave the text.
        string_list cut = iniCutSection(&t.list, "a");
        EXPECT_EQ(joined(cut), "k=1\n");
        strListFree(&cut);
        EXPECT_EQ(t.text(), "[b]\n");
        // An existing section gives the index of its header, 0. A new one is appended and gives
        // its own index, 1.
        EXPECT_EQ(iniAddSection(&t.list, "b", nullptr), 0u);
        EXPECT_EQ(iniAddSection(&t.list, "c", nullptr), 1u);
        // Appends a second [b] at index 2, even though one exists.
        EXPECT_EQ(iniAppendSection(&t.list, "b", nullptr), 2u);
        string_list keys = make_list("x=1\ny=2");
        // [d] lands at index 3 with its keys at 4 and 5. The result 6 is one past the last key.
        EXPECT_EQ(iniAppendSectionWithKeys(&t.list, "d", keys, nullptr), 6u);
        strListFree(&keys);
        EXPECT_EQ(t.text(), "[b]\n[c]\n[b]\n[d]\nx=1\ny=2\n");
    }
}

TEST(IniWriter, SortKeepsEverySection) {
    {
        // Two [a] sections: both blocks survive, in text order.
        ini_text t("r2=1\nr1=1\n[b]\nb1=1\n[a]\na2=2\na1=1\n\n[c]\n[a]\nz=9\n!eof\nnotes\n");
        // Root lines stay first, and sections are ordered by name with both [a] blocks in text
        // order. The empty line is dropped, and the end marker and the lines after it stay last.
        EXPECT_TRUE(iniSortSections(&t.list, nullptr, false));
        EXPECT_EQ(t.text(), "r2=1\nr1=1\n[a]\na2=2\na1=1\n[a]\nz=9\n[b]\nb1=1\n[c]\n!eof\nnotes\n");
        // Passing true also sorts keys within each block and among the root lines, so r1 comes
        // before r2 and a1 before a2.
        EXPECT_TRUE(iniSortSections(&t.list, nullptr, true));
        EXPECT_EQ(t.text(), "r1=1\nr2=1\n[a]\na1=1\na2=2\n[a]\nz=9\n[b]\nb1=1\n[c]\n!eof\nnotes\n");
    }
    {
        // With a prefix: the other sections stay where they are, the matching ones move to the
        // end, sorted.
        ini_text t("top=1\n[x.b]\nk=1\n[keep]\nj=2\n[x.a]\nm=3\n");
        EXPECT_TRUE(iniSortSections(&t.list, "x.", false));
        EXPECT_EQ(t.text(), "top=1\n[keep]\nj=2\n[x.a]\nm=3\n[x.b]\nk=1\n");
    }
    {
        ini_text t("\n\n");
        // No header at all: the call still succeeds and changes nothing.
        EXPECT_TRUE(iniSortSections(&t.list, nullptr, false));
        EXPECT_EQ(t.text(), "\n\n");
    }
}

// iniSetString followed by iniGetString gives back the value, for generated values full of
// what plain reading would change: control bytes, quotes, '=', ';', '#', backslashes, high
// bytes, leading and trailing blanks. Every hundredth state also goes through a file.
TEST(IniWriter, SetGetRoundTrip) {
    // A fixed seed makes any failing "value #n" repeatable.
    std::mt19937 rng(20240131);
    const std::string specials = "\"'=;#:[]\\ \t|";
    // A third of the values hold no control byte, so that plain lines are written too.
    bool controls = true;
    // Each branch has a one-in-six chance for a control byte, a special, or a high byte, and a
    // half chance for printable ASCII. Control bytes run 1 to 31, never 0, since 0 would end the C
    // string early. With controls off, case 0 falls through to the specials.
    auto next_byte = [&]() -> char {
        switch (rng() % 6) {
        case 0:
            if (controls)
                return static_cast<char>(1 + rng() % 31);
            [[fallthrough]];
        case 1: return specials[rng() % specials.size()];
        case 2: return static_cast<char>(0x80 + rng() % 128);
        default: return static_cast<char>(0x20 + rng() % 95);
        }
    };
    // Six lines, and only key in [sec] is ever rewritten, so the count must stay 6 and [other]
    // must keep its value.
    ini_text t("; settings\n[other]\nk=untouched\n\n[sec]\nkey=old\n");
    // mkstemp overwrites the XXXXXX in place, so the template must be writable memory.
    char *ini_path = strdup("/tmp/qx_ini_rtXXXXXX");
    int fd = mkstemp(ini_path);
    ASSERT_GE(fd, 0);
    // Only the name is needed; the file is reopened by path every hundredth step.
    close(fd);
    for (int n = 0; n < 10000; ++n) {
        std::string value;
        // One value in three holds no control byte.
        controls = rng() % 3 != 0;
        // At most 202 bytes with the blanks added below. Even at four characters per escaped byte,
        // the quoted value stays under the 1023-character cut, and the text fits buf.
        size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i)
            value += next_byte();
        if (rng() % 4 == 0)
            value = " " + value;
        if (rng() % 4 == 0)
            value += "  ";
        // One write in five goes through the literal setter, which always quotes.
        bool literal = rng() % 5 == 0;
        char *line = literal ? iniSetStringLiteral(&t.list, "sec", "key", value.c_str(), nullptr)
                             : iniSetString(&t.list, "sec", "key", value.c_str(), nullptr);
        ASSERT_NE(line, nullptr);
        char buf[1024];
        ASSERT_STREQ(iniGetString(t.list, "sec", "key", "", buf), value.c_str()) << "value #" << n;
        // Each write replaces the key's line, so the text never grows.
        ASSERT_EQ(strListCount(t.list), 6u);
        if (n % 100 == 0) {
            // "w+" empties the file before each write.
            FILE *f = fopen(ini_path, "w+");
            ASSERT_TRUE(iniWriteFile(f, t.list));
            string_list back = iniReadFile(f);
            fclose(f);
            ASSERT_STREQ(iniGetString(back, "sec", "key", "", buf), value.c_str());
            ASSERT_STREQ(iniGetString(back, "other", "k", "", buf), "untouched");
            strListFree(&back);
        }
    }
    unlink(ini_path);
    free(ini_path);
}
